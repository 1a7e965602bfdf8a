#pragma once

// A read's paths packed for delivery to JavaScript in slices that each cost the JavaScript
// thread well under a millisecond. Packing runs on a GitRuntime worker; the JavaScript side
// makes one string per chunk and splits it there, which costs far less than one string and
// one element store per path.

#include <node_api.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "intrinsics.h"
#include "status/path_list.h"
#include "napi_call.h"

namespace ostrel {

struct PathChunk {
  // Latin-1: the chunk's paths with one NUL between two of them. A path with a character
  // beyond U+00FF (or a NUL) is held apart and leaves an empty entry here.
  std::string joined;
  std::uint32_t count = 0;
  // (index within the chunk, UTF-8 text) of the paths held apart, in order.
  std::vector<std::pair<std::uint32_t, std::string>> apart;
};

// Limits of one chunk. A path held apart costs the JavaScript thread about as much as
// kApartWeight joined ones.
inline constexpr std::uint32_t kChunkPaths = 4096;
inline constexpr std::size_t kChunkBytes = 128 * 1024;
inline constexpr std::uint32_t kApartWeight = 4;

// Any thread. Packs `paths` (UTF-8) in order. Throws nothing but allocation failure.
std::vector<PathChunk> pack_paths(const PathList& paths);

// JavaScript thread. The chunk's paths as a fresh array of strings, in order; `index_base` is
// the chunk's first index in the whole list, for messages. The joined text is handed to the
// engine, which may keep it until its strings are collected. Failures as the result object
// names them.
napi::Outcome<napi_value> path_array(napi_env env, const Intrinsics& intrinsics,
                                     PathChunk chunk, std::uint32_t index_base);

}  // namespace ostrel
