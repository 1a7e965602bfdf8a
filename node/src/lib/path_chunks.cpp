#include "path_chunks.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "latin1_string.h"

namespace ostrel {
namespace {

constexpr const char* kStringFailure = "Failed to create a JavaScript string from a text";
constexpr const char* kArrayFailure = "Failed to create napi Array";

// Length of the prefix of [p, p + size) whose bytes are ASCII and not NUL: most paths are
// that all through, and are then copied in one piece. Eight bytes at a time.
std::size_t plain_prefix(const unsigned char* p, std::size_t size) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kTops = 0x8080808080808080ULL;
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, p + i, 8);
    // A top bit set, or a zero byte (which borrows into its own top bit).
    if (((word | (word - kOnes)) & kTops) != 0) break;
  }
  while (i < size && p[i] != 0 && p[i] < 0x80) ++i;
  return i;
}

// Appends `path` as Latin-1 when every character of it is below U+0100 and none is NUL;
// otherwise leaves `joined` as it was and answers false.
bool append_latin1(std::string& joined, std::string_view path) {
  const auto* p = reinterpret_cast<const unsigned char*>(path.data());
  const std::size_t size = path.size();
  std::size_t i = plain_prefix(p, size);
  if (i == size) {
    joined.append(path);
    return true;
  }
  const std::size_t start = joined.size();
  joined.append(path.data(), i);
  while (i < size) {
    const unsigned char byte = p[i];
    // U+0080 to U+00FF: lead byte C2 or C3 and one continuation byte.
    if ((byte != 0xC2 && byte != 0xC3) || i + 1 == size || (p[i + 1] & 0xC0) != 0x80) {
      joined.resize(start);
      return false;
    }
    joined.push_back(static_cast<char>(((byte & 0x1F) << 6) | (p[i + 1] & 0x3F)));
    i += 2;
    const std::size_t run = plain_prefix(p + i, size - i);
    joined.append(path.data() + i, run);
    i += run;
  }
  return true;
}

// Mixes the bits of x so that every input bit moves about half of the output bits.
std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Up to 8 bytes of `text` from `offset`, as one number, zero-filled. Copies of a
// variable length would go through memory and stall the load that follows them.
std::uint64_t load(std::string_view text, std::size_t offset) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t left = text.size() - offset;
  std::uint64_t word = 0;
  if (left >= 8) {
    std::memcpy(&word, p + offset, 8);
  } else if (text.size() >= 8) {
    // The 8 bytes that end the text, less those before `offset`.
    std::memcpy(&word, p + text.size() - 8, 8);
    if constexpr (std::endian::native == std::endian::little) {
      word >>= 8 * (8 - left);
    } else {
      word <<= 8 * (8 - left);
    }
  } else {
    for (std::size_t i = 0; i < left; ++i) word |= std::uint64_t{p[offset + i]} << (8 * i);
  }
  return word;
}

// Whether a chunk may end after `path`. It looks at the path's length and its first 8 and last
// 16 bytes (where paths differ; the middle is mostly shared directories), so that it costs the
// same for any length.
bool cut_after(std::string_view path) {
  std::uint64_t h = mix(path.size());
  h = mix(h ^ load(path, 0));
  if (path.size() > 8) {
    const std::size_t tail = path.size() > 24 ? path.size() - 16 : 8;
    h = mix(h ^ load(path, tail));
    if (path.size() > tail + 8) h = mix(h ^ load(path, tail + 8));
  }
  return ((h >> 32) & (kChunkCutSpacing - 1)) == 0;
}

// What two equal chunks have alike, cheap to take: the test of equality itself follows.
std::uint64_t chunk_key(const ChunkText& chunk) {
  std::uint64_t h = mix(chunk.count ^ (static_cast<std::uint64_t>(chunk.joined.size()) << 32));
  if (!chunk.joined.empty()) {
    h = mix(h ^ load(chunk.joined, 0));
    const std::size_t size = chunk.joined.size();
    h = mix(h ^ load(chunk.joined, size - std::min<std::size_t>(8, size)));
  }
  return mix(h ^ chunk.apart.size());
}

// Points each new chunk equal to one of `previous` at it, and shares that one's text.
void match_previous(std::vector<PathChunk>& chunks, const ChunkList& previous) {
  std::unordered_multimap<std::uint64_t, std::uint32_t> by_key;
  by_key.reserve(previous.size());
  for (std::uint32_t i = 0; i < previous.size(); ++i) by_key.emplace(chunk_key(*previous[i]), i);
  for (PathChunk& chunk : chunks) {
    const auto [first, last] = by_key.equal_range(chunk_key(*chunk.text));
    for (auto it = first; it != last; ++it) {
      if (*previous[it->second] == *chunk.text) {
        chunk.text = previous[it->second];
        chunk.previous = it->second;
        break;
      }
    }
  }
}

}  // namespace

std::size_t text_bytes(const ChunkList& chunks) {
  std::size_t bytes = 0;
  for (const std::shared_ptr<const ChunkText>& chunk : chunks) bytes += chunk->joined.size();
  return bytes;
}

std::vector<PathChunk> pack_paths(const PathList& paths, const ChunkList* previous) {
  std::vector<PathChunk> chunks;
  auto chunk = std::make_shared<ChunkText>();
  // Each chunk's text is built here and then copied once to an allocation of its exact size:
  // the one buffer stays in cache, and no chunk is grown by doubling.
  std::string joined;
  joined.reserve(kChunkBytes + kChunkBytes / 8);
  std::uint32_t weight = 0;
  bool cut = false;
  const auto close = [&] {
    chunk->joined.assign(joined);
    joined.clear();
    chunks.push_back(PathChunk{std::move(chunk), std::nullopt});
    chunk = std::make_shared<ChunkText>();
    weight = 0;
  };
  for (const std::string_view path : paths) {
    if (cut || weight >= kChunkPaths || joined.size() >= kChunkBytes) close();
    if (chunk->count > 0) joined.push_back('\0');
    if (append_latin1(joined, path)) {
      ++weight;
    } else {
      chunk->apart.emplace_back(chunk->count, std::string(path));
      weight += kApartWeight;
    }
    ++chunk->count;
    cut = weight >= kChunkLeastPaths && cut_after(path);
  }
  if (chunk->count > 0) close();
  if (previous != nullptr && !previous->empty()) match_previous(chunks, *previous);
  return chunks;
}

napi::Outcome<napi_value> path_array(napi_env env, const Intrinsics& intrinsics,
                                     const std::shared_ptr<const ChunkText>& chunk,
                                     std::uint32_t index_base) {
  // The engine's share of the text keeps the whole chunk.
  auto joined = latin1_string(env, std::shared_ptr<const std::string>(chunk, &chunk->joined), 0,
                              chunk->joined.size());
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
  if (length.value() != chunk->count) return BindingError{napi_generic_failure, kArrayFailure};

  for (const auto& apart : chunk->apart) {
    const std::uint32_t index = apart.first;
    const std::string& text = apart.second;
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
