/*
 * Keeps one entry per directory, in order of remembering, pairing a result's chunk list with a
 * weak reference to its JavaScript arrays. A read first asks chunks_for for the list to compare
 * against, then hands that same list to parts_for to get the arrays back, and remember stores the
 * new result. Collection by the engine empties an entry through forget_chunks, and the next
 * chunks_for drops it.
 */
#include "recent_results.h"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include "release_aside.h"

namespace ostrel {

RecentResults::Entry::Entry(std::string directory, std::shared_ptr<const ChunkList> chunks,
                            napi_env env, napi_ref parts)
    : directory(std::move(directory)), chunks(std::move(chunks)), env(env), parts(parts) {}

RecentResults::Entry::~Entry() {
  if (parts != nullptr) napi_delete_reference(env, parts);
  // Null when forget_chunks has already let go of the list.
  if (chunks != nullptr) release_share_aside(chunks, text_bytes(*chunks));
}

napi_value RecentResults::Entry::parts_value() const {
  napi_value value = nullptr;
  if (napi_get_reference_value(env, parts, &value) != napi_ok) return nullptr;
  return value;
}

RecentResults::~RecentResults() = default;

// Called on the JavaScript thread once the engine has collected a result's parts; the entry
// may be gone by then.
void RecentResults::forget_chunks(napi_env, void* data, void*) {
  // Owns the token that remember gave up, so it is freed on every path. Being weak, it does not
  // keep a replaced or evicted entry alive.
  std::unique_ptr<std::weak_ptr<Entry>> entry(static_cast<std::weak_ptr<Entry>*>(data));
  const std::shared_ptr<Entry> kept = entry->lock();
  if (kept != nullptr && kept->chunks != nullptr) {
    release_share_aside(kept->chunks, text_bytes(*kept->chunks));
  }
}

void RecentResults::forget_collected() {
  std::erase_if(entries_, [](const std::shared_ptr<Entry>& entry) {
    // Either sign suffices: the weak reference can read as empty before the finaliser has cleared
    // the chunks.
    return entry->chunks == nullptr || entry->parts_value() == nullptr;
  });
}

std::shared_ptr<const ChunkList> RecentResults::chunks_for(const std::string& directory) {
  forget_collected();
  for (const std::shared_ptr<Entry>& entry : entries_) {
    if (entry->directory == directory) return entry->chunks;
  }
  return nullptr;
}

napi_value RecentResults::parts_for(const std::string& directory, const ChunkList* chunks) const {
  for (const std::shared_ptr<Entry>& entry : entries_) {
    if (entry->directory == directory) {
      // Compares the lists by identity, because indices into one list mean nothing in the arrays
      // of another. The null test keeps a null argument from matching an entry whose chunks are
      // gone.
      return chunks != nullptr && entry->chunks.get() == chunks ? entry->parts_value() : nullptr;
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
  // The initial count of 0 makes the reference weak; a strong one would keep the parts from being
  // collected.
  auto reference = napi::call(napi_create_reference, kFailure, env, parts, 0u);
  if (!reference) return std::move(reference).error();
  auto entry = std::make_shared<Entry>(std::move(directory), std::move(chunks), env,
                                       reference.value());
  auto token = std::make_unique<std::weak_ptr<Entry>>(entry);
  auto watched = napi::call(napi_add_finalizer, kFailure, env, parts, token.get(), forget_chunks,
                            nullptr, nullptr);
  if (!watched) return std::move(watched).error();
  token.release();  // the finaliser's now
  // Every step that can return an error comes before this, so such a failure leaves the old entry
  // in place. Erasing before the size check also means that, with 64 entries, remembering a known
  // directory again goes to 63 and back to 64 without evicting another.
  std::erase_if(entries_, [&](const std::shared_ptr<Entry>& old) {
    return old->directory == entry->directory;
  });
  if (entries_.size() >= kRecentResults) entries_.erase(entries_.begin());
  entries_.push_back(std::move(entry));
  return napi::Done{};
}

}  // namespace ostrel
