#include "recent_results.h"

#include <algorithm>
#include <array>
#include <utility>

namespace ostrel {

RecentResults::Entry::Entry(std::string directory, std::shared_ptr<const ChunkList> chunks,
                            napi_env env, napi_ref parts)
    : directory(std::move(directory)), chunks(std::move(chunks)), env(env), parts(parts) {}

RecentResults::Entry::Entry(Entry&& other) noexcept
    : directory(std::move(other.directory)),
      chunks(std::move(other.chunks)),
      env(other.env),
      parts(std::exchange(other.parts, nullptr)) {}

RecentResults::Entry& RecentResults::Entry::operator=(Entry&& other) noexcept {
  if (this == &other) return *this;
  if (parts != nullptr) napi_delete_reference(env, parts);
  directory = std::move(other.directory);
  chunks = std::move(other.chunks);
  env = other.env;
  parts = std::exchange(other.parts, nullptr);
  return *this;
}

RecentResults::Entry::~Entry() {
  if (parts != nullptr) napi_delete_reference(env, parts);
}

napi_value RecentResults::Entry::parts_value() const {
  napi_value value = nullptr;
  if (napi_get_reference_value(env, parts, &value) != napi_ok) return nullptr;
  return value;
}

RecentResults::~RecentResults() = default;

void RecentResults::forget_collected() {
  std::erase_if(entries_, [](const Entry& entry) { return entry.parts_value() == nullptr; });
}

std::shared_ptr<const ChunkList> RecentResults::chunks_for(const std::string& directory) {
  forget_collected();
  for (const Entry& entry : entries_) {
    if (entry.directory == directory) return entry.chunks;
  }
  return nullptr;
}

napi_value RecentResults::parts_for(const std::string& directory, const ChunkList* chunks) const {
  for (const Entry& entry : entries_) {
    if (entry.directory == directory) {
      return entry.chunks.get() == chunks ? entry.parts_value() : nullptr;
    }
  }
  return nullptr;
}

napi::Outcome<napi::Done> RecentResults::remember(napi_env env, const Intrinsics& intrinsics,
                                                  std::string directory, napi_value paths,
                                                  napi_value parts,
                                                  std::shared_ptr<const ChunkList> chunks) {
  constexpr const char* kFailure = "Failed to keep a result for the next read";
  const std::array arguments = {paths, parts};
  auto tied = napi::call(napi_call_function, kFailure, env, intrinsics.weak_map,
                         intrinsics.weak_map_set, arguments.size(), arguments.data());
  if (!tied) return std::move(tied).error();
  auto reference = napi::call(napi_create_reference, kFailure, env, parts, 0u);
  if (!reference) return std::move(reference).error();
  Entry entry(std::move(directory), std::move(chunks), env, reference.value());
  std::erase_if(entries_, [&](const Entry& old) { return old.directory == entry.directory; });
  if (entries_.size() >= kRecentResults) entries_.erase(entries_.begin());
  entries_.push_back(std::move(entry));
  return napi::Done{};
}

}  // namespace ostrel
