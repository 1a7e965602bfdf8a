#pragma once

// What settles a call's promise: the read's outcome, packed on a GitRuntime worker, and the
// JavaScript object `{ state }` or `{ error }` built from it on the JavaScript thread. A large
// result (many paths, a huge standard error) is built over several turns of the event loop,
// each of them short; the value is the same as if it were built in one.

#include <node_api.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <optional>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "lib/read_worktree.h"
#include "napi_call.h"
#include "path_chunks.h"
#include "status/worktree_state.h"

namespace ostrel {

// A successful read with its paths packed for delivery; `state.paths` is empty.
struct PackedState {
  WorktreeState state;
  std::vector<PathChunk> paths;
  // The chunk list of the earlier result that the chunks' `previous` indices refer to.
  std::shared_ptr<const ChunkList> previous;
};

using PackedOutcome = Result<PackedState, WorktreeError>;

// Any thread. Moves the outcome over, finding in `previous` (the chunk list of the last
// result of the same directory, or null) the chunks that are the same; throws nothing but
// allocation failure.
PackedOutcome pack_outcome(WorktreeOutcome outcome, std::shared_ptr<const ChunkList> previous);

// Builds the result object of one outcome, part by part. JavaScript thread only; not
// thread-safe. Holds references into the environment between parts: call release() before
// destroying a builder that has begun, while the environment is alive.
class ResultBuilder {
 public:
  // `directory` is the read's, as the call gave it: the key of its recent result.
  ResultBuilder(PackedOutcome outcome, std::string directory);
  ResultBuilder(const ResultBuilder&) = delete;
  ResultBuilder& operator=(const ResultBuilder&) = delete;

  // Does the next part. Gives the result object when that was the last part, no value while
  // parts remain, or the BindingError of the first failing call, after which the builder is
  // spent. Keys come in a fixed order and absent values are left out. Each part releases the
  // failure texts it has used; the chunks' texts are shared with their strings. The result of
  // a read with more than one chunk is remembered for the next read of its directory.
  napi::Outcome<std::optional<napi_value>> step(napi_env env);

  // Drops the references held between parts. Never throws.
  void release(napi_env env) noexcept;

  // About how many bytes of text the builder still holds, shared with others or not.
  std::size_t held_bytes() const noexcept;

 private:
  napi::Outcome<std::optional<napi_value>> step_state(napi_env env);
  napi::Outcome<std::optional<napi_value>> step_error(napi_env env);
  napi::Outcome<napi_value> holder(napi_env env);
  napi::Outcome<napi_value> chunk_array(napi_env env, const Intrinsics& intrinsics,
                                        napi_value previous_parts, bool& made);
  napi::Outcome<napi::Done> remember(napi_env env, const Intrinsics& intrinsics, napi_value paths,
                                     napi_value parts);

  PackedOutcome outcome_;
  std::string directory_;
  std::size_t next_chunk_ = 0;
  std::uint32_t next_index_ = 0;
  std::array<std::size_t, 2> text_offsets_{};  // bytes of message and stderr made so far
  napi_ref holder_ = nullptr;  // the chunks' arrays so far, or message and stderr so far
  // A message or stderr made in pieces, shared with the engine's strings of those pieces.
  std::array<std::shared_ptr<const std::string>, 2> long_texts_;
};

}  // namespace ostrel
