#include "status/parser.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "base/text.h"
#include "status/fingerprint.h"

namespace ostrel {

namespace {

enum class Reason : std::uint8_t {
  none,
  missing_final_nul,
  unknown_entry_type,
  duplicate_branch_object_id,
  invalid_branch_object_id,
  missing_or_duplicate_branch_name,
  incomplete_tracked_entry,
  empty_metadata_field,
  empty_pathname,
  invalid_status,
  invalid_submodule_state,
  invalid_file_mode,
  invalid_object_id,
  invalid_score,
  missing_source,
  invalid_untracked_entry,
  invalid_ignored_entry,
  too_many_entries,
  missing_branch_headers,
};

std::string_view reason_text(Reason reason) {
  switch (reason) {
    case Reason::none:
      return "";
    case Reason::missing_final_nul:
      return "missing final NUL";
    case Reason::unknown_entry_type:
      return "unknown entry type";
    case Reason::duplicate_branch_object_id:
      return "duplicate branch object id";
    case Reason::invalid_branch_object_id:
      return "invalid branch object id";
    case Reason::missing_or_duplicate_branch_name:
      return "missing or duplicate branch name";
    case Reason::incomplete_tracked_entry:
      return "incomplete tracked entry";
    case Reason::empty_metadata_field:
      return "empty metadata field";
    case Reason::empty_pathname:
      return "empty pathname";
    case Reason::invalid_status:
      return "invalid index/worktree status";
    case Reason::invalid_submodule_state:
      return "invalid submodule state";
    case Reason::invalid_file_mode:
      return "invalid file mode";
    case Reason::invalid_object_id:
      return "invalid index object id";
    case Reason::invalid_score:
      return "invalid rename/copy score";
    case Reason::missing_source:
      return "missing rename/copy source";
    case Reason::invalid_untracked_entry:
      return "invalid untracked entry";
    case Reason::invalid_ignored_entry:
      return "invalid ignored entry";
    case Reason::too_many_entries:
      return "too many entries";
    case Reason::missing_branch_headers:
      return "missing branch headers";
  }
  return {};
}

constexpr std::string_view kObjectIdHeader = "# branch.oid ";
constexpr std::string_view kBranchHeader = "# branch.head ";

bool is_hex_digit(unsigned char c) {
  return static_cast<unsigned char>(c - '0') <= 9 ||
         static_cast<unsigned char>((c | 0x20) - 'a') <= 5;
}

// Eight bytes at a time: object ids are most of the bytes of a tracked entry. For a byte
// b below 0x80, b + (0x80 - lo) has its top bit set exactly when b >= lo, without a carry
// into the next byte; likewise b + (0x7F - hi) when b > hi.
bool is_hex_run(const char* p, std::size_t size) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kTop = 0x80 * kOnes;
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t x;
    std::memcpy(&x, p + i, 8);
    if (x & kTop) return false;
    const std::uint64_t digit = (x + (0x80 - '0') * kOnes) & ~(x + (0x7F - '9') * kOnes);
    const std::uint64_t folded = x | 0x20 * kOnes;
    const std::uint64_t letter = (folded + (0x80 - 'a') * kOnes) & ~(folded + (0x7F - 'f') * kOnes);
    if (((digit | letter) & kTop) != kTop) return false;
  }
  for (; i < size; ++i) {
    if (!is_hex_digit(static_cast<unsigned char>(p[i]))) return false;
  }
  return true;
}

bool is_object_id(std::string_view field) {
  return (field.size() == 40 || field.size() == 64) && is_hex_run(field.data(), field.size());
}

bool is_status_letter(char c) {
  switch (c) {
    case '.':
    case 'A':
    case 'C':
    case 'D':
    case 'M':
    case 'R':
    case 'T':
    case 'U':
      return true;
    default:
      return false;
  }
}

bool is_status_pair(std::string_view field) {
  return field.size() == 2 && is_status_letter(field[0]) && is_status_letter(field[1]);
}

bool is_submodule_state(std::string_view field) {
  if (field.size() != 4) return false;
  if (field == "N...") return true;
  return field[0] == 'S' && (field[1] == 'C' || field[1] == '.') &&
         (field[2] == 'M' || field[2] == '.') && (field[3] == 'U' || field[3] == '.');
}

// Octal digits are exactly the bytes 00110xxx; padded to a word with '0'.
bool is_mode(std::string_view field) {
  if (field.size() != 6) return false;
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  unsigned char bytes[8] = {'0', '0', '0', '0', '0', '0', '0', '0'};
  std::memcpy(bytes, field.data(), 6);
  std::uint64_t x;
  std::memcpy(&x, bytes, 8);
  return (x & (0xF8 * kOnes)) == 0x30 * kOnes;
}

// R or C and a decimal similarity of at most 100; leading zeros are skipped rather than
// accumulated, so no digit string can overflow.
bool is_score(std::string_view field) {
  if (field.size() < 2 || (field[0] != 'R' && field[0] != 'C')) return false;
  std::size_t i = 1;
  while (i < field.size() && field[i] == '0') ++i;
  if (field.size() - i > 3) return false;
  unsigned value = 0;
  for (; i < field.size(); ++i) {
    if (field[i] < '0' || field[i] > '9') return false;
    value = value * 10 + static_cast<unsigned>(field[i] - '0');
  }
  return value <= 100;
}

// The fixed layout of a tracked entry: type, XY, sub, modes, object ids, then maybe a score.
struct TrackedLayout {
  char letter;
  int modes;
  int object_ids;
  bool scored;

  int field_count() const { return 3 + modes + object_ids + (scored ? 1 : 0); }
};

constexpr TrackedLayout kOrdinary{'1', 3, 2, false};
constexpr TrackedLayout kRenamed{'2', 3, 2, true};
constexpr TrackedLayout kUnmerged{'u', 4, 3, false};
constexpr int kMaxFields = 10;

class Parser {
 public:
  Parser(std::string_view output, std::uint32_t first_count)
      : cursor_(output.data()), body_end_(output.data() + output.size() - 1) {
    state_.dirty_count = first_count;
    // The paths are never longer than the output (but for replaced bytes), and room that is
    // never written costs no memory: regrowing a million paths would cost more than parsing.
    state_.paths.reserve(output.size(), output.size() / 64);
  }

  // Handles every record of the body, in order; the first failure ends the pass.
  Reason run() {
    std::string_view record;
    while (next_record(record)) {
      const Reason reason = handle(record);
      if (reason != Reason::none) return reason;
    }
    if (!object_id_seen_ || !branch_seen_) return Reason::missing_branch_headers;
    return Reason::none;
  }

  WorktreeState take_state() { return std::move(state_); }

 private:
  // The next NUL-terminated record of the body, or false once the last one was taken.
  bool next_record(std::string_view& record) {
    if (finished_) return false;
    const auto remaining = static_cast<std::size_t>(body_end_ - cursor_);
    const auto* nul = static_cast<const char*>(std::memchr(cursor_, '\0', remaining));
    if (nul == nullptr) {
      record = std::string_view(cursor_, remaining);
      finished_ = true;
    } else {
      record = std::string_view(cursor_, static_cast<std::size_t>(nul - cursor_));
      cursor_ = nul + 1;
    }
    return true;
  }

  Reason handle(std::string_view record) {
    if (record.starts_with(kObjectIdHeader)) {
      return object_id_header(record.substr(kObjectIdHeader.size()));
    }
    if (record.starts_with(kBranchHeader)) {
      return branch_header(record.substr(kBranchHeader.size()));
    }
    if (record.starts_with("# ")) return Reason::none;
    if (record.empty()) return Reason::unknown_entry_type;
    switch (record[0]) {
      case '1':
        return tracked_entry(record, kOrdinary);
      case '2':
        return tracked_entry(record, kRenamed);
      case 'u':
        return tracked_entry(record, kUnmerged);
      case '?':
        if (record.size() <= 2 || record[1] != ' ') return Reason::invalid_untracked_entry;
        return record_entry(record.substr(2), nullptr);
      case '!':
        // Ignored items are checked, never recorded.
        if (record.size() <= 2 || record[1] != ' ') return Reason::invalid_ignored_entry;
        return Reason::none;
      default:
        return Reason::unknown_entry_type;
    }
  }

  Reason object_id_header(std::string_view value) {
    if (object_id_seen_) return Reason::duplicate_branch_object_id;
    if (value == "(initial)") {
      object_id_seen_ = true;
      return Reason::none;
    }
    if (!is_object_id(value)) return Reason::invalid_branch_object_id;
    object_id_seen_ = true;
    state_.head = lossy_utf8(value);
    return Reason::none;
  }

  Reason branch_header(std::string_view value) {
    if (value.empty() || branch_seen_) return Reason::missing_or_duplicate_branch_name;
    branch_seen_ = true;
    if (value != "(detached)") state_.branch = lossy_utf8(value);
    return Reason::none;
  }

  Reason tracked_entry(std::string_view record, const TrackedLayout& layout) {
    std::string_view path;
    if (!well_formed_tracked(record, layout, path)) return tracked_failure(record, layout);
    if (!layout.scored) return record_entry(path, nullptr);
    // The source is taken as it is, whatever it looks like.
    std::string_view source;
    if (!next_record(source) || source.empty()) return Reason::missing_source;
    return record_entry(path, &source);
  }

  // Accepts exactly the well-formed tracked entries, looking for each separator where the
  // field's fixed length puts it. A field that passes its check holds no space, so the
  // cuts fall where the split of tracked_failure() would make them.
  static bool well_formed_tracked(std::string_view record, const TrackedLayout& layout,
                                  std::string_view& path) {
    const char* p = record.data();
    const char* const end = p + record.size();
    const auto field_fits = [&](std::size_t length) {
      return static_cast<std::size_t>(end - p) > length && p[length] == ' ';
    };
    if (!field_fits(1) || p[0] != layout.letter) return false;
    p += 2;
    if (!field_fits(2) || !is_status_letter(p[0]) || !is_status_letter(p[1])) return false;
    p += 3;
    if (!field_fits(4) || !is_submodule_state(std::string_view(p, 4))) return false;
    p += 5;
    for (int i = 0; i < layout.modes; ++i) {
      if (!field_fits(6) || !is_mode(std::string_view(p, 6))) return false;
      p += 7;
    }
    for (int i = 0; i < layout.object_ids; ++i) {
      const std::size_t length = field_fits(40) ? 40 : field_fits(64) ? 64 : 0;
      if (length == 0 || !is_hex_run(p, length)) return false;
      p += length + 1;
    }
    if (layout.scored) {
      const auto* space =
          static_cast<const char*>(std::memchr(p, ' ', static_cast<std::size_t>(end - p)));
      if (space == nullptr || !is_score(std::string_view(p, static_cast<std::size_t>(space - p)))) {
        return false;
      }
      p = space + 1;
    }
    if (p == end) return false;
    path = std::string_view(p, static_cast<std::size_t>(end - p));
    return true;
  }

  // The reason a tracked entry that is not well formed fails, from the checks in their
  // fixed order: the split first, so every field-shape error outranks every content error.
  static Reason tracked_failure(std::string_view record, const TrackedLayout& layout) {
    std::string_view fields[kMaxFields];
    const int count = layout.field_count();
    const char* p = record.data();
    const char* const end = p + record.size();
    for (int i = 0; i < count; ++i) {
      const char* space = p;
      while (space != end && *space != ' ') ++space;
      if (space == end) return Reason::incomplete_tracked_entry;
      if (space == p) return Reason::empty_metadata_field;
      fields[i] = std::string_view(p, static_cast<std::size_t>(space - p));
      p = space + 1;
    }
    if (p == end) return Reason::empty_pathname;

    if (fields[0].size() != 1 || fields[0][0] != layout.letter) return Reason::unknown_entry_type;
    if (!is_status_pair(fields[1])) return Reason::invalid_status;
    if (!is_submodule_state(fields[2])) return Reason::invalid_submodule_state;
    int next = 3;
    for (int i = 0; i < layout.modes; ++i) {
      if (!is_mode(fields[next++])) return Reason::invalid_file_mode;
    }
    for (int i = 0; i < layout.object_ids; ++i) {
      if (!is_object_id(fields[next++])) return Reason::invalid_object_id;
    }
    if (layout.scored && !is_score(fields[next])) return Reason::invalid_score;
    // well_formed_tracked() accepts every record that passes all of the above.
    std::abort();
  }

  Reason record_entry(std::string_view path, const std::string_view* source) {
    if (state_.dirty_count == std::numeric_limits<std::uint32_t>::max()) {
      return Reason::too_many_entries;
    }
    state_.paths.push_back_lossy(path);
    if (source != nullptr) state_.paths.push_back_lossy(*source);
    ++state_.dirty_count;
    return Reason::none;
  }

  const char* cursor_;
  const char* const body_end_;
  bool finished_ = false;
  bool object_id_seen_ = false;
  bool branch_seen_ = false;
  WorktreeState state_;
};

StatusParseError parse_error(Reason reason) {
  std::string message = "invalid git status output: ";
  message += reason_text(reason);
  return WorktreeError::make(WorktreeErrorKind::invalid_output, std::move(message));
}

}  // namespace

namespace detail {

Result<WorktreeState, StatusParseError> parse_status_from_count(std::string_view output,
                                                                std::uint32_t first_count) {
  if (output.empty() || output.back() != '\0') return parse_error(Reason::missing_final_nul);
  Parser parser(output, first_count);
  const Reason reason = parser.run();
  if (reason != Reason::none) return parse_error(reason);
  WorktreeState state = parser.take_state();
  state.status_fingerprint = status_fingerprint(output);
  return state;
}

}  // namespace detail

Result<WorktreeState, StatusParseError> parse_status(std::string_view output) {
  return detail::parse_status_from_count(output, 0);
}

}  // namespace ostrel
