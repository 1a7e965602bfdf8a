// Feeds arbitrary bytes to parse_status and checks what every outcome must satisfy.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/text.h"
#include "status/fingerprint.h"
#include "status/parser.h"
#include "status/sha256_detail.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// True for empty text, so the fingerprint check below tests the length as well.
bool is_lower_hex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Lossy conversion gives valid UTF-8, which it leaves unchanged.
bool is_utf8(std::string_view text) {
  return ostrel::lossy_utf8(text) == text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto result = ostrel::parse_status(input);
  // Rejecting input is a valid outcome, but it must be the right kind, carry the common message
  // prefix, and have no standard error or exit code, since no git ran here.
  if (!result.ok()) {
    const ostrel::StatusParseError& error = result.error();
    check(error.kind == ostrel::WorktreeErrorKind::invalid_output);
    check(std::string_view(error.message).starts_with("invalid git status output: "));
    check(error.stderr_text.empty() && !error.exit_code.has_value());
    return 0;
  }

  const ostrel::WorktreeState& state = result.value();
  check(state.status_fingerprint.size() == 64 && is_lower_hex(state.status_fingerprint));
  // The fingerprint made while parsing must equal the one computed from the whole input
  // separately.
  check(state.status_fingerprint == ostrel::status_fingerprint(input));
  // Each dirty entry accounts for one or two paths, as a rename names both old and new: 3 entries
  // allow 3 to 6 paths. The cast makes the doubling happen in size_t.
  check(state.paths.size() >= state.dirty_count);
  check(state.paths.size() <= 2 * static_cast<std::size_t>(state.dirty_count));
  for (const auto& path : state.paths) check(!path.empty() && is_utf8(path));
  if (state.branch) check(!state.branch->empty() && is_utf8(*state.branch));
  // The hex lengths of SHA-1 and SHA-256 object ids.
  if (state.head) check(state.head->size() == 40 || state.head->size() == 64);
  // Guarded because the accelerated code needs CPU support; both versions must give the same
  // digest for any input.
  if (ostrel::detail::has_accelerated_sha256()) {
    check(ostrel::detail::sha256_accelerated(input) == ostrel::detail::sha256_portable(input));
  }
  return 0;
}
