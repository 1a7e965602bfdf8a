#include "result_object.h"

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "environment_data.h"
#include "intrinsics.h"
#include "release_aside.h"
#include "latin1_string.h"

namespace ostrel {
namespace {

constexpr const char* kStringFailure = "Failed to create a JavaScript string from a text";
constexpr const char* kArrayFailure = "Failed to create napi Array";
constexpr const char* kHoldFailure = "Failed to keep a part of the result";
constexpr std::size_t kTakenPerPart = 64;

// A text longer than kTextPiece is made in pieces, one per part, and joined by
// String.prototype.concat (which joins without copying). A run of ASCII becomes one piece of up
// to kAsciiPiece bytes that the engine takes as it is; any other piece is decoded from UTF-8.
constexpr std::size_t kTextPiece = 256 * 1024;
constexpr std::size_t kAsciiPiece = 4 * 1024 * 1024;
constexpr std::size_t kLeastAsciiPiece = 4096;

// The end of the piece of `text` that starts at `offset`, moved back to a character
// boundary (the text is UTF-8).
std::size_t piece_end(std::string_view text, std::size_t offset) {
  if (text.size() - offset <= kTextPiece) return text.size();
  std::size_t end = offset + kTextPiece;
  for (int back = 0; back < 3 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80; ++back) {
    --end;
  }
  return end;
}

napi::Outcome<napi_value> make_string(napi_env env, std::string_view text) {
  return napi::call(napi_create_string_utf8, kStringFailure, env, text.data(), text.size());
}

// How far the ASCII run from `offset` reaches, looking at most `limit` bytes.
std::size_t ascii_end(std::string_view text, std::size_t offset, std::size_t limit) {
  const std::size_t stop = std::min(text.size(), offset + limit);
  constexpr std::size_t kBlock = 4096;
  std::size_t at = offset;
  // Whole blocks first: the test of a block compiles to wide instructions.
  while (stop - at >= kBlock) {
    unsigned char any = 0;
    for (std::size_t i = at; i < at + kBlock; ++i) any |= static_cast<unsigned char>(text[i]);
    if (any >= 0x80) break;
    at += kBlock;
  }
  while (at < stop && static_cast<unsigned char>(text[at]) < 0x80) ++at;
  return at;
}

// An absent text is a missing key, never null or undefined.
napi::Outcome<napi::Done> set_text_if_present(napi_env env, napi_value object, const char* name,
                                              const std::optional<std::string>& text) {
  if (!text) return napi::Done{};
  auto value = make_string(env, *text);
  if (!value) return std::move(value).error();
  return napi::call(napi_set_named_property, "Failed to set property", env, object, name,
                    value.value());
}

napi::Outcome<napi_value> state_object(napi_env env, const WorktreeState& state, napi_value paths) {
  auto dirty_count =
      napi::call(napi_create_uint32, "Failed to create a JavaScript number from a u32", env,
                 state.dirty_count);
  if (!dirty_count) return std::move(dirty_count).error();
  auto fingerprint = make_string(env, state.status_fingerprint);
  if (!fingerprint) return std::move(fingerprint).error();

  auto object = napi::call(napi_create_object, "Failed to create object", env);
  if (!object) return std::move(object).error();
  const std::array properties = {
      napi::data_property("dirtyCount", dirty_count.value()),
      napi::data_property("statusFingerprint", fingerprint.value()),
      napi::data_property("paths", paths),
  };
  auto defined = napi::call(napi_define_properties, "Failed to define properties", env,
                            object.value(), properties.size(), properties.data());
  if (!defined) return std::move(defined).error();

  auto head = set_text_if_present(env, object.value(), "head", state.head);
  if (!head) return std::move(head).error();
  auto branch = set_text_if_present(env, object.value(), "branch", state.branch);
  if (!branch) return std::move(branch).error();
  return object.value();
}

napi::Outcome<napi_value> error_object(napi_env env, const WorktreeError& error, napi_value message,
                                       napi_value stderr_text) {
  auto kind = make_string(env, worktree_error_kind_name(error.kind));
  if (!kind) return std::move(kind).error();
  auto object = napi::call(napi_create_object, "Failed to create object", env);
  if (!object) return std::move(object).error();
  const std::array properties = {
      napi::data_property("kind", kind.value()),
      napi::data_property("message", message),
      napi::data_property("stderr", stderr_text),
  };
  auto defined = napi::call(napi_define_properties, "Failed to define properties", env,
                            object.value(), properties.size(), properties.data());
  if (!defined) return std::move(defined).error();

  if (error.exit_code) {
    auto exit_code =
        napi::call(napi_create_int32, "Failed to create a JavaScript number from an i32", env,
                   *error.exit_code);
    if (!exit_code) return std::move(exit_code).error();
    auto set = napi::call(napi_set_named_property, "Failed to set property", env, object.value(),
                          "exitCode", exit_code.value());
    if (!set) return std::move(set).error();
  }
  return object.value();
}

napi::Outcome<napi_value> result_object(napi_env env, const char* key, napi_value value) {
  auto result = napi::call(napi_create_object, "Failed to create object", env);
  if (!result) return std::move(result).error();
  auto set = napi::call(napi_set_named_property, "Failed to set property", env, result.value(), key,
                        value);
  if (!set) return std::move(set).error();
  return result.value();
}

}  // namespace

PackedOutcome pack_outcome(WorktreeOutcome outcome, std::shared_ptr<const ChunkList> previous) {
  if (!outcome.ok()) return std::move(outcome).error();
  PackedState packed;
  packed.state = std::move(outcome).value();
  packed.paths = pack_paths(packed.state.paths, previous.get());
  packed.previous = std::move(previous);
  // Freed here, on the worker, before the JavaScript side builds its strings.
  packed.state.paths = PathList();
  return packed;
}

ResultBuilder::ResultBuilder(PackedOutcome outcome, std::string directory)
    : outcome_(std::move(outcome)), directory_(std::move(directory)) {}

void ResultBuilder::release(napi_env env) noexcept {
  if (holder_ != nullptr) napi_delete_reference(env, holder_);
  holder_ = nullptr;
}

std::size_t ResultBuilder::held_bytes() const noexcept {
  std::size_t bytes = 0;
  for (const std::shared_ptr<const std::string>& text : long_texts_) {
    if (text != nullptr) bytes += text->size();
  }
  if (!outcome_.ok()) {
    return bytes + outcome_.error().message.size() + outcome_.error().stderr_text.size();
  }
  const PackedState& packed = outcome_.value();
  for (const PathChunk& chunk : packed.paths) bytes += chunk.text->joined.size();
  if (packed.previous != nullptr) bytes += text_bytes(*packed.previous);
  return bytes;
}

// A reference holds only an object, so the parts made so far wait in an array.
napi::Outcome<napi_value> ResultBuilder::holder(napi_env env) {
  if (holder_ != nullptr) {
    return napi::call(napi_get_reference_value, kHoldFailure, env, holder_);
  }
  auto array = napi::call(napi_create_array, kHoldFailure, env);
  if (!array) return std::move(array).error();
  auto reference = napi::call(napi_create_reference, kHoldFailure, env, array.value(), 1u);
  if (!reference) return std::move(reference).error();
  holder_ = reference.value();
  return array.value();
}

napi::Outcome<std::optional<napi_value>> ResultBuilder::step(napi_env env) {
  return outcome_.ok() ? step_state(env) : step_error(env);
}

// The array of the next chunk: the previous result's, when it had the same chunk and is
// still there, else made from the text. `made` tells which.
napi::Outcome<napi_value> ResultBuilder::chunk_array(napi_env env, const Intrinsics& intrinsics,
                                                     napi_value previous_parts, bool& made) {
  const PathChunk& chunk = outcome_.value().paths[next_chunk_];
  made = previous_parts == nullptr || !chunk.previous;
  if (made) return path_array(env, intrinsics, chunk.text, next_index_);
  return napi::call(napi_get_element, kHoldFailure, env, previous_parts, *chunk.previous);
}

napi::Outcome<napi::Done> ResultBuilder::remember(napi_env env, const Intrinsics& intrinsics,
                                                  napi_value paths, napi_value parts) {
  auto data = environment_data(env);
  if (!data) return std::move(data).error();
  auto chunks = std::make_shared<ChunkList>();
  chunks->reserve(outcome_.value().paths.size());
  for (const PathChunk& chunk : outcome_.value().paths) chunks->push_back(chunk.text);
  return data.value()->recent.remember(env, intrinsics, directory_, paths, parts,
                                       std::move(chunks));
}

// Chunks of paths in parts of their own, then their join and the state object. A part makes
// at most one chunk's strings; the chunks taken from the previous result as they are cost so
// little that up to kTakenPerPart of them share a part.
napi::Outcome<std::optional<napi_value>> ResultBuilder::step_state(napi_env env) {
  PackedState& packed = outcome_.value();
  napi_value paths = nullptr;
  if (packed.paths.empty()) {
    auto empty = napi::call(napi_create_array_with_length, kArrayFailure, env, std::size_t{0});
    if (!empty) return std::move(empty).error();
    paths = empty.value();
  } else if (packed.paths.size() == 1) {
    auto intrinsics = get_intrinsics(env);
    if (!intrinsics) return std::move(intrinsics).error();
    // Made anew even when it could be taken: the caller may change the array it gets.
    auto array = path_array(env, intrinsics.value(), packed.paths.front().text, 0);
    if (!array) return std::move(array).error();
    paths = array.value();
  } else {
    auto intrinsics = get_intrinsics(env);
    if (!intrinsics) return std::move(intrinsics).error();
    auto data = environment_data(env);
    if (!data) return std::move(data).error();
    napi_value previous_parts = data.value()->recent.parts_for(directory_, packed.previous.get());
    // The chunks' arrays wait in a holder and are joined once, by Array.prototype.concat:
    // pushing each onto the result would copy the growing result again and again, and the
    // last of those copies alone would make a long turn.
    auto parts = holder(env);
    if (!parts) return std::move(parts).error();
    for (std::size_t taken = 0; next_chunk_ < packed.paths.size();) {
      bool made = false;
      auto array = chunk_array(env, intrinsics.value(), previous_parts, made);
      if (!array) return std::move(array).error();
      auto stored = napi::call(napi_set_element, kHoldFailure, env, parts.value(),
                               static_cast<std::uint32_t>(next_chunk_), array.value());
      if (!stored) return std::move(stored).error();
      next_index_ += packed.paths[next_chunk_].text->count;
      ++next_chunk_;
      // The join, which copies every path, has a part of its own unless the part so far only
      // took arrays.
      if (made || ++taken == kTakenPerPart) return std::optional<napi_value>();
    }
    auto empty = napi::call(napi_create_array, kArrayFailure, env);
    if (!empty) return std::move(empty).error();
    // Array.prototype.concat.apply([], parts)
    const std::array arguments = {empty.value(), parts.value()};
    auto joined =
        napi::call(napi_call_function, kArrayFailure, env, intrinsics.value().array_concat,
                   intrinsics.value().apply, arguments.size(), arguments.data());
    if (!joined) return std::move(joined).error();
    paths = joined.value();
    auto remembered = remember(env, intrinsics.value(), paths, parts.value());
    if (!remembered) return std::move(remembered).error();
  }
  auto state = state_object(env, packed.state, paths);
  if (!state) return std::move(state).error();
  auto result = result_object(env, "state", state.value());
  if (!result) return std::move(result).error();
  return std::optional<napi_value>(result.value());
}

// One piece of a long message or standard error per part; short texts and the error object
// with the last part.
napi::Outcome<std::optional<napi_value>> ResultBuilder::step_error(napi_env env) {
  WorktreeError& error = outcome_.error();
  std::array<std::string*, 2> texts = {&error.message, &error.stderr_text};
  for (std::size_t slot = 0; slot < texts.size(); ++slot) {
    std::size_t& offset = text_offsets_[slot];
    if (offset == 0) {
      if (texts[slot]->size() <= kTextPiece) continue;
      long_texts_[slot] = std::make_shared<const std::string>(std::move(*texts[slot]));
    }
    const std::string& text = *long_texts_[slot];
    if (offset == text.size()) continue;
    std::size_t end = ascii_end(text, offset, kAsciiPiece);
    const bool ascii = end - offset >= kLeastAsciiPiece || end == text.size();
    if (!ascii) end = piece_end(text, offset);
    auto piece = ascii ? latin1_string(env, long_texts_[slot], offset, end - offset)
                       : make_string(env, std::string_view(text).substr(offset, end - offset));
    if (!piece) return std::move(piece).error();
    auto parts = holder(env);
    if (!parts) return std::move(parts).error();
    const auto index = static_cast<std::uint32_t>(slot);
    napi_value joined = piece.value();
    if (offset > 0) {
      auto intrinsics = get_intrinsics(env);
      if (!intrinsics) return std::move(intrinsics).error();
      auto so_far = napi::call(napi_get_element, kHoldFailure, env, parts.value(), index);
      if (!so_far) return std::move(so_far).error();
      const std::array arguments = {piece.value()};
      auto concatenated =
          napi::call(napi_call_function, kStringFailure, env, so_far.value(),
                     intrinsics.value().string_concat, arguments.size(), arguments.data());
      if (!concatenated) return std::move(concatenated).error();
      joined = concatenated.value();
    }
    auto stored = napi::call(napi_set_element, kHoldFailure, env, parts.value(), index, joined);
    if (!stored) return std::move(stored).error();
    offset = end;
    if (offset < text.size()) return std::optional<napi_value>();
  }

  std::array<napi_value, 2> values{};
  for (std::size_t slot = 0; slot < texts.size(); ++slot) {
    napi::Outcome<napi_value> value = napi_value{};
    if (text_offsets_[slot] > 0) {
      auto parts = holder(env);
      if (!parts) return std::move(parts).error();
      value = napi::call(napi_get_element, kHoldFailure, env, parts.value(),
                         static_cast<std::uint32_t>(slot));
    } else {
      value = make_string(env, *texts[slot]);
    }
    if (!value) return std::move(value).error();
    values[slot] = value.value();
    std::string().swap(*texts[slot]);
    if (long_texts_[slot] != nullptr) release_share_aside(long_texts_[slot], long_texts_[slot]->size());
  }
  auto object = error_object(env, error, values[0], values[1]);
  if (!object) return std::move(object).error();
  auto result = result_object(env, "error", object.value());
  if (!result) return std::move(result).error();
  return std::optional<napi_value>(result.value());
}

}  // namespace ostrel
