#pragma once

// The last result delivered for each directory, kept so that the next read of it can take
// again the strings of every chunk that it packs as the last one did, instead of making them
// anew. That is what a poller of an unchanged (or barely changed) wide worktree mostly does,
// and strings that are taken again cost the engine neither time nor memory: made anew, they
// are 200,000 objects for its young generation to copy twice.
//
// A result is kept only as long as the caller keeps the paths array it got, and never beyond
// an engine's collection of it: the chunks' arrays, private to the module, hang off that array
// through a WeakMap. Taking strings again cannot change a value: a chunk is taken again only
// when its text is equal, byte for byte, to the new read's chunk.
//
// JavaScript thread only; not thread-safe. The chunk lists it hands out are immutable and may
// go to any thread.

#include <node_api.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "intrinsics.h"
#include "napi_call.h"
#include "path_chunks.h"

namespace ostrel {

// How many directories are remembered at most; the least recently remembered goes first.
inline constexpr std::size_t kRecentResults = 64;

class RecentResults {
 public:
  RecentResults() = default;
  RecentResults(const RecentResults&) = delete;
  RecentResults& operator=(const RecentResults&) = delete;
  ~RecentResults();

  // The chunk list of the result remembered for `directory`, or null. Forgets first every
  // result that the engine has collected.
  std::shared_ptr<const ChunkList> chunks_for(const std::string& directory);

  // The chunks' arrays of the result remembered for `directory` with `chunks`, or null when
  // that result is gone (collected, or replaced by a later one).
  napi_value parts_for(const std::string& directory, const ChunkList* chunks) const;

  // Remembers the result just delivered for `directory`: `parts` holds the arrays of
  // `chunks`, in order, and is never handed to JavaScript; it lives as long as `paths`, the
  // array the caller got.
  napi::Outcome<napi::Done> remember(napi_env env, const Intrinsics& intrinsics,
                                     std::string directory, napi_value paths, napi_value parts,
                                     std::shared_ptr<const ChunkList> chunks);

 private:
  struct Entry {
    Entry(std::string directory, std::shared_ptr<const ChunkList> chunks, napi_env env,
          napi_ref parts);
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry();
    napi_value parts_value() const;

    std::string directory;
    // Let go of as soon as the engine has collected the parts, so that their texts go with
    // their strings.
    std::shared_ptr<const ChunkList> chunks;
    napi_env env = nullptr;
    napi_ref parts = nullptr;  // weak
  };

  static void forget_chunks(napi_env env, void* data, void* hint);
  void forget_collected();

  std::vector<std::shared_ptr<Entry>> entries_;  // the most recently remembered last
};

}  // namespace ostrel
