#pragma once

// A read's paths packed for delivery to JavaScript in slices that each cost the JavaScript
// thread well under a millisecond. Packing runs on a GitRuntime worker; the JavaScript side
// makes one string per chunk and splits it there, which costs far less than one string and
// one element store per path.
//
// Where a chunk ends depends on the paths near its end, not on its position, so that a read
// of a worktree that changed in one place packs every other chunk as the read before did,
// and the strings made for those chunks can be used again (recent_results.h).

#include <node_api.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "intrinsics.h"
#include "status/path_list.h"
#include "napi_call.h"

namespace ostrel {

// The text of one chunk. Immutable once shared: it is read by the engine (the chunk's
// string), by later reads on workers (to find the same chunk) and freed by whichever lets go
// last.
struct ChunkText {
  // Latin-1: the chunk's paths with one NUL between two of them. A path with a character
  // beyond U+00FF (or a NUL) is held apart and leaves an empty entry here.
  std::string joined;
  std::uint32_t count = 0;
  // (index within the chunk, UTF-8 text) of the paths held apart, in order.
  std::vector<std::pair<std::uint32_t, std::string>> apart;

  friend bool operator==(const ChunkText&, const ChunkText&) = default;
};

// The chunks of one result, in order.
using ChunkList = std::vector<std::shared_ptr<const ChunkText>>;

struct PathChunk {
  std::shared_ptr<const ChunkText> text;
  // Set when the previous result of the same directory had this very chunk, at this index of
  // its chunk list: its array of strings can be taken as it is.
  std::optional<std::uint32_t> previous;
};

// Any thread. The bytes of text `chunks` hold, shared with others or not.
std::size_t text_bytes(const ChunkList& chunks);

// Limits of one chunk. A path held apart costs the JavaScript thread about as much as
// kApartWeight joined ones. A chunk ends at the first path past kChunkLeastPaths whose cut
// mark is set (one path in kChunkCutSpacing), or at a limit.
inline constexpr std::uint32_t kChunkPaths = 4096;
inline constexpr std::size_t kChunkBytes = 128 * 1024;
inline constexpr std::uint32_t kApartWeight = 4;
inline constexpr std::uint32_t kChunkLeastPaths = 1024;
inline constexpr std::uint32_t kChunkCutSpacing = 2048;

// Any thread. Packs `paths` (UTF-8) in order. Where `previous` (the chunk list of an earlier
// result) holds a chunk equal to a new one, the new chunk shares its text and names its
// index. Throws nothing but allocation failure.
std::vector<PathChunk> pack_paths(const PathList& paths, const ChunkList* previous);

// JavaScript thread. The chunk's paths as a fresh array of strings, in order; `index_base` is
// the chunk's first index in the whole list, for messages. The engine may keep a share of the
// text until its strings are collected. Failures as the result object names them.
napi::Outcome<napi_value> path_array(napi_env env, const Intrinsics& intrinsics,
                                     const std::shared_ptr<const ChunkText>& chunk,
                                     std::uint32_t index_base);

}  // namespace ostrel
