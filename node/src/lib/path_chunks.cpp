#include "path_chunks.h"

#include <array>
#include <memory>

#include "latin1_string.h"

namespace ostrel {
namespace {

constexpr const char* kStringFailure = "Failed to create a JavaScript string from a text";
constexpr const char* kArrayFailure = "Failed to create napi Array";

// Appends `path` as Latin-1 when every character of it is below U+0100 and none is NUL;
// otherwise leaves `joined` as it was and answers false.
bool append_latin1(std::string& joined, std::string_view path) {
  const std::size_t start = joined.size();
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto byte = static_cast<unsigned char>(path[i]);
    if (byte != 0 && byte < 0x80) {
      joined.push_back(static_cast<char>(byte));
      continue;
    }
    // U+0080 to U+00FF: lead byte C2 or C3 and one continuation byte.
    const bool two_byte = (byte == 0xC2 || byte == 0xC3) && i + 1 < path.size() &&
                          (static_cast<unsigned char>(path[i + 1]) & 0xC0) == 0x80;
    if (!two_byte) {
      joined.resize(start);
      return false;
    }
    joined.push_back(
        static_cast<char>(((byte & 0x1F) << 6) | (static_cast<unsigned char>(path[i + 1]) & 0x3F)));
    ++i;
  }
  return true;
}

}  // namespace

std::vector<PathChunk> pack_paths(const PathList& paths) {
  std::vector<PathChunk> chunks;
  PathChunk chunk;
  std::uint32_t weight = 0;
  // The text grows by doubling; a chunk that keeps the slack would hold up to twice its size.
  const auto close = [&] {
    chunk.joined.shrink_to_fit();
    chunks.push_back(std::move(chunk));
    chunk = PathChunk{};
    weight = 0;
  };
  for (const std::string_view path : paths) {
    if (weight >= kChunkPaths || chunk.joined.size() >= kChunkBytes) close();
    if (chunk.count > 0) chunk.joined.push_back('\0');
    if (append_latin1(chunk.joined, path)) {
      ++weight;
    } else {
      chunk.apart.emplace_back(chunk.count, std::string(path));
      weight += kApartWeight;
    }
    ++chunk.count;
  }
  if (chunk.count > 0) close();
  return chunks;
}

napi::Outcome<napi_value> path_array(napi_env env, const Intrinsics& intrinsics, PathChunk chunk,
                                     std::uint32_t index_base) {
  const std::size_t size = chunk.joined.size();
  auto joined =
      latin1_string(env, std::make_shared<const std::string>(std::move(chunk.joined)), 0, size);
  if (!joined) return std::move(joined).error();
  const char nul = '\0';
  auto separator = napi::call(napi_create_string_latin1, kStringFailure, env, &nul, std::size_t{1});
  if (!separator) return std::move(separator).error();
  const std::array arguments = {separator.value()};
  auto array = napi::call(napi_call_function, kArrayFailure, env, joined.value(), intrinsics.split,
                          arguments.size(), arguments.data());
  if (!array) return std::move(array).error();

  // The split is the engine's own; still, never hand on an array of another shape.
  auto is_array = napi::call(napi_is_array, kArrayFailure, env, array.value());
  if (!is_array) return std::move(is_array).error();
  if (!is_array.value()) return BindingError{napi_array_expected, kArrayFailure};
  auto length = napi::call(napi_get_array_length, kArrayFailure, env, array.value());
  if (!length) return std::move(length).error();
  if (length.value() != chunk.count) return BindingError{napi_generic_failure, kArrayFailure};

  for (const auto& [index, text] : chunk.apart) {
    auto path = napi::call(napi_create_string_utf8, kStringFailure, env, text.data(), text.size());
    if (!path) return std::move(path).error();
    auto stored = napi::call(
        napi_set_element,
        [&] {
          return "Failed to set element with index `" + std::to_string(index_base + index) + "`";
        },
        env, array.value(), index, path.value());
    if (!stored) return std::move(stored).error();
  }
  return array.value();
}

}  // namespace ostrel
