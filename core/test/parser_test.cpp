/*
 * Tests the parser of git's NUL-separated status output, checking that bad input gives one exact
 * error and good input one exact summary. Small builders assemble records, and two parameterized
 * tests run tables of named cases through parse_exact, which hands the bytes to
 * detail::parse_status_from_count. The reject tables also pin precedence: when an input has
 * several faults, the expected reason shows which check must come first. Separate tests then cover
 * the entry counter's upper limit, the fingerprint's dependence on raw bytes, and systematic
 * truncation and corruption of one rich sample.
 */
#include "status/parser.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "status/fingerprint.h"

namespace ostrel {
namespace {

using namespace std::string_literals;

// 40 hexadecimal digits, the length of a SHA-1 object id. The too-short and too-long cases are cut
// from or added to this value, so its length must stay 40.
const std::string kOid = "0123456789abcdef0123456789abcdef01234567";
// 40 digits plus 24 more make 64, the length of a SHA-256 object id. Cases with 63 or 65 digits
// are derived from it.
const std::string kOid64 = kOid + "89abcdef0123456789abcdef";
// Same digits as kOid in the other letter case. It shows that upper case is accepted and kept, and
// it gives the fingerprint test a byte change that leaves the summary as it was.
const std::string kOidUpper = "0123456789ABCDEF0123456789ABCDEF01234567";
const std::string kObjectIdHeader = "# branch.oid " + kOid;
const std::string kBranchHeader = "# branch.head main";
// 4294967295, the largest value the 32-bit entry count can hold. One more entry would wrap it to
// 0, which the parser must refuse with an error.
constexpr std::uint32_t kMaxCount = std::numeric_limits<std::uint32_t>::max();

// Each record followed by its NUL, as git writes them with -z.
std::string output(std::initializer_list<std::string> records) {
  std::string out;
  for (const std::string& record : records) {
    out += record;
    // Appended as a char because out += "\0" would take the literal as an empty C string and add
    // nothing.
    out.push_back('\0');
  }
  return out;
}

// Puts a valid object id header and branch header first, so a case fails for the fault in its own
// records and not for missing headers. An empty list leaves just the two headers.
std::string with_headers(std::initializer_list<std::string> records) {
  return output({kObjectIdHeader, kBranchHeader}) + output(records);
}

// Builds a type 1 record: eight space-separated fields, then the path. The mode and oid parameters
// fill the second of three modes and the second of two ids, so a parser that validated just the
// first of each would fail the bad-mode and bad-id cases.
std::string ordinary(const std::string& path, const std::string& xy = ".M",
                     const std::string& sub = "N...", const std::string& mode = "100644",
                     const std::string& oid = kOid) {
  return "1 " + xy + " " + sub + " 100644 " + mode + " 100644 " + kOid + " " + oid + " " + path;
}

// Builds a type 2 record, which has a ninth field for the score before the path. The source path
// is not included: with -z it is a record of its own, so callers pass it as the next list element,
// or leave it out to provoke the missing-source error.
std::string renamed(const std::string& path, const std::string& score = "R100") {
  return "2 R. N... 100644 100644 100644 " + kOid + " " + kOid + " " + score + " " + path;
}

// Builds a conflict record: ten fields, with four modes and three ids, then the path. The
// parameters set the last mode and the last id, the ones a loop that stops one short would skip.
std::string unmerged(const std::string& path, const std::string& fourth_mode = "100644",
                     const std::string& third_oid = kOid) {
  return "u UU N... 100644 100644 100644 " + fourth_mode + " " + kOid + " " + kOid + " " +
         third_oid + " " + path;
}

// Parses from a heap block of exactly the input's size, so that a read past its end is
// caught by the address sanitizer.
Result<WorktreeState, StatusParseError> parse_exact(const std::string& input,
                                                    std::uint32_t first_count = 0) {
  // The block is freed when this function returns, so the parse result must own its strings; a
  // view into the input kept in the result would dangle. An empty input gives a valid zero-length
  // array.
  auto block = std::make_unique<char[]>(input.size());
  // Copies without a terminator. Parsing the std::string directly would hide an overrun by one,
  // since the byte after its contents is a readable NUL.
  input.copy(block.get(), input.size());
  return detail::parse_status_from_count(std::string_view(block.get(), input.size()), first_count);
}

// One input and the reason expected for it. first_count is the number of entries taken as already
// counted, which lets the limit be reached without building four billion records.
struct RejectCase {
  // Becomes the suffix of the generated test name, so it must be unique within its table and hold
  // just letters, digits or underscores, as GoogleTest demands.
  const char* name;
  std::string input;
  const char* reason;
  std::uint32_t first_count = 0;
};

class ParseStatusRejectTest : public testing::TestWithParam<RejectCase> {};

// Compares the whole message, so changing the wording of a reason in the parser means changing the
// tables too. The stderr text and exit code must stay unset, because the fault lies in the bytes
// and not in how a process ended.
TEST_P(ParseStatusRejectTest, GivesTheFirstFailingReason) {
  const auto result = parse_exact(GetParam().input, GetParam().first_count);
  ASSERT_FALSE(result.ok());
  const StatusParseError& error = result.error();
  EXPECT_EQ(error.kind, WorktreeErrorKind::invalid_output);
  EXPECT_EQ(error.message, "invalid git status output: "s + GetParam().reason);
  EXPECT_TRUE(error.stderr_text.empty());
  EXPECT_FALSE(error.exit_code.has_value());
}

// The eight fields of an ordinary record with neither the space after the last one nor a path.
// Cases append " a" for a full record or " " for an empty path, and use substr(1) to swap the
// leading type byte.
const std::string kOrdinaryFields = "1 .M N... 100644 100644 100644 " + kOid + " " + kOid;

// Failure messages name the case instead of dumping its bytes.
void PrintTo(const RejectCase& c, std::ostream* os) {
  *os << c.name;
}

// The final byte must be NUL, and an empty record is an error, not something to skip. Inputs with
// a NUL written inside the literal need the s suffix: "\0"s is one byte long, while a plain "\0"
// converted to std::string would be empty and would test EmptyOutput again.
INSTANTIATE_TEST_SUITE_P(
    Framing, ParseStatusRejectTest,
    testing::Values(
        RejectCase{"EmptyOutput", "", "missing final NUL"},
        RejectCase{"LastByteNotNul", with_headers({}) + "? a", "missing final NUL"},
        RejectCase{"TrailingLineFeed", with_headers({"? a"}) + "\n", "missing final NUL"},
        // Decided before any record is looked at.
        RejectCase{"BadRecordsButNoFinalNul", "x\0? \0"s + "1", "missing final NUL"},
        RejectCase{"SingleNul", "\0"s, "unknown entry type"},
        RejectCase{"ExtraNulAfterHeaders", with_headers({}) + "\0"s, "unknown entry type"},
        RejectCase{"EmptyRecordBetweenHeaders", output({kObjectIdHeader, "", kBranchHeader}),
                   "unknown entry type"}),
    [](const auto& info) { return std::string(info.param.name); });

// The first byte picks the kind of record. A header needs '#' followed by a space, so "#" alone
// and "#branch.oid" are unknown entries and not ignored headers. The 0x80 case covers a byte that
// is negative where char is signed.
INSTANTIATE_TEST_SUITE_P(
    Classification, ParseStatusRejectTest,
    testing::Values(RejectCase{"LoneHash", with_headers({"#"}), "unknown entry type"},
                    RejectCase{"HashThenByte", with_headers({"#branch.oid " + kOid}),
                               "unknown entry type"},
                    RejectCase{"LeadingSpace", with_headers({" ? a"}), "unknown entry type"},
                    RejectCase{"CapitalU", with_headers({"U"s + unmerged("a").substr(1)}),
                               "unknown entry type"},
                    RejectCase{"HighByte", with_headers({"\x80 a"}), "unknown entry type"},
                    RejectCase{"UnknownDigit", with_headers({"3 a"}), "unknown entry type"}),
    [](const auto& info) { return std::string(info.param.name); });

// "(initial)" and "(detached)" leave the field without a value but still count as the header
// having been seen. A duplicate check that merely asked whether head or branch holds a value would
// let InitialThenSecondObjectId and DetachedThenName through. For the lengths: "# branch.oid " is
// 13 bytes, so substr(0, 52) keeps 39 digits. ObjectIdNotHex drops one digit and adds "g", staying
// at 40 so that the digit check alone can reject it.
INSTANTIATE_TEST_SUITE_P(
    BranchHeaders, ParseStatusRejectTest,
    testing::Values(
        RejectCase{"InitialThenSecondObjectId",
                   output({"# branch.oid (initial)", "# branch.oid (initial)", kBranchHeader}),
                   "duplicate branch object id"},
        // The duplicate is found before the second value is looked at.
        RejectCase{"SecondObjectIdIsInvalid", with_headers({"# branch.oid zz"}),
                   "duplicate branch object id"},
        RejectCase{"EmptyObjectId", output({"# branch.oid ", kBranchHeader}),
                   "invalid branch object id"},
        RejectCase{"ObjectIdTrailingSpace", output({kObjectIdHeader + " ", kBranchHeader}),
                   "invalid branch object id"},
        RejectCase{"ObjectId39Digits", output({kObjectIdHeader.substr(0, 52), kBranchHeader}),
                   "invalid branch object id"},
        RejectCase{"ObjectId41Digits", output({kObjectIdHeader + "0", kBranchHeader}),
                   "invalid branch object id"},
        RejectCase{"ObjectId63Digits", output({"# branch.oid "s + kOid64.substr(1), kBranchHeader}),
                   "invalid branch object id"},
        RejectCase{"ObjectIdNotHex",
                   output({"# branch.oid " + kOid.substr(1) + "g", kBranchHeader}),
                   "invalid branch object id"},
        RejectCase{"InitialOtherCase", output({"# branch.oid (Initial)", kBranchHeader}),
                   "invalid branch object id"},
        RejectCase{"EmptyBranchName", output({kObjectIdHeader, "# branch.head "}),
                   "missing or duplicate branch name"},
        RejectCase{"NameThenDetached", with_headers({"# branch.head (detached)"}),
                   "missing or duplicate branch name"},
        RejectCase{"DetachedThenName",
                   output({kObjectIdHeader, "# branch.head (detached)", kBranchHeader}),
                   "missing or duplicate branch name"}),
    [](const auto& info) { return std::string(info.param.name); });

// Splitting comes before any field's content is checked. A field ends at the next space: "1 " has
// nothing after the type and no further space, so it is incomplete, while "1  " has a space where
// the second field should start, so that field is empty. TabIsNoSeparator reads "1\t.M" as one
// field and ends up one short. The path is whatever follows the last required separator, and it is
// checked for emptiness after the fields.
INSTANTIATE_TEST_SUITE_P(
    TrackedSplit, ParseStatusRejectTest,
    testing::Values(
        RejectCase{"TypeOnly", with_headers({"1"}), "incomplete tracked entry"},
        RejectCase{"TypeAndSpace", with_headers({"1 "}), "incomplete tracked entry"},
        RejectCase{"LongTypeAlone", with_headers({"1x"}), "incomplete tracked entry"},
        RejectCase{"OrdinaryWithoutPath", with_headers({kOrdinaryFields}),
                   "incomplete tracked entry"},
        // Eight fields and a path are one field short of a rename.
        RejectCase{"RenameWithoutScore",
                   with_headers({"2"s + kOrdinaryFields.substr(1) + " b", "a"}),
                   "incomplete tracked entry"},
        RejectCase{
            "UnmergedShortOfOneId",
            with_headers({"u UU N... 100644 100644 100644 100644 " + kOid + " " + kOid + " a"}),
            "incomplete tracked entry"},
        RejectCase{"TabIsNoSeparator",
                   with_headers({"1\t.M N... 100644 100644 100644 " + kOid + " " + kOid + " a"}),
                   "incomplete tracked entry"},
        RejectCase{"TwoSpacesAfterType", with_headers({"1  "}), "empty metadata field"},
        RejectCase{"TwoSpacesInside",
                   with_headers({"1 .M  N... 100644 100644 100644 " + kOid + " " + kOid + " a"}),
                   "empty metadata field"},
        // Left to right: the empty field comes before the missing one.
        RejectCase{"EmptyFieldBeforeShortage", with_headers({"1 .M  N..."}),
                   "empty metadata field"},
        RejectCase{"BadStatusThenEmptyField",
                   with_headers({"1 xx N...  100644 100644 " + kOid + " " + kOid + " a"}),
                   "empty metadata field"},
        RejectCase{"OrdinaryEmptyPath", with_headers({kOrdinaryFields + " "}), "empty pathname"},
        RejectCase{"RenameEmptyPath", with_headers({renamed(""), "a"}), "empty pathname"},
        RejectCase{"UnmergedEmptyPath", with_headers({unmerged("")}), "empty pathname"}),
    [](const auto& info) { return std::string(info.param.name); });

// Pins the order of checks after the split: type, status, submodule state, modes, object ids. The
// cases with two faults, such as BadStatusAndBadSub, expect the earlier one. Type "12" is treated
// as tracked because of its first byte and rejected once the whole field is compared. A submodule
// state is "N..." or an S followed by C, M and U in fixed positions, each replaceable by a dot, so
// "SMCU" fails. A mode is exactly six octal digits.
INSTANTIATE_TEST_SUITE_P(
    TrackedFields, ParseStatusRejectTest,
    testing::Values(
        // The type field is checked only after a complete split.
        RejectCase{"LongTypeWithAllFields",
                   with_headers({"1x"s + kOrdinaryFields.substr(1) + " a"}), "unknown entry type"},
        RejectCase{"TypeTwelve", with_headers({"12"s + kOrdinaryFields.substr(1) + " a"}),
                   "unknown entry type"},
        RejectCase{"StatusLowerCase", with_headers({ordinary("a", ".m")}),
                   "invalid index/worktree status"},
        RejectCase{"StatusQuestionMark", with_headers({ordinary("a", "?.")}),
                   "invalid index/worktree status"},
        RejectCase{"StatusOneByte", with_headers({ordinary("a", "M")}),
                   "invalid index/worktree status"},
        RejectCase{"StatusThreeBytes", with_headers({ordinary("a", "M..")}),
                   "invalid index/worktree status"},
        RejectCase{"BadStatusAndBadSub", with_headers({ordinary("a", "XY", "N..x")}),
                   "invalid index/worktree status"},
        RejectCase{"SubThreeBytes", with_headers({ordinary("a", ".M", "N..")}),
                   "invalid submodule state"},
        RejectCase{"SubNotDots", with_headers({ordinary("a", ".M", "NCMU")}),
                   "invalid submodule state"},
        RejectCase{"SubWrongFlagOrder", with_headers({ordinary("a", ".M", "SMCU")}),
                   "invalid submodule state"},
        RejectCase{"SubFiveBytes", with_headers({ordinary("a", ".M", "SCMU.")}),
                   "invalid submodule state"},
        RejectCase{"BadSubAndBadMode", with_headers({ordinary("a", ".M", "X...", "10064")}),
                   "invalid submodule state"},
        RejectCase{"ModeFiveDigits", with_headers({ordinary("a", ".M", "N...", "10064")}),
                   "invalid file mode"},
        RejectCase{"ModeSevenDigits", with_headers({ordinary("a", ".M", "N...", "1006440")}),
                   "invalid file mode"},
        RejectCase{"ModeEightIsNotOctal", with_headers({ordinary("a", ".M", "N...", "100648")}),
                   "invalid file mode"},
        RejectCase{"BadModeAndBadId", with_headers({ordinary("a", ".M", "N...", "1o0644", "x")}),
                   "invalid file mode"},
        RejectCase{"UnmergedFourthModeNotOctal", with_headers({unmerged("a", "10064a")}),
                   "invalid file mode"},
        RejectCase{"ObjectId39",
                   with_headers({ordinary("a", ".M", "N...", "100644", kOid.substr(1))}),
                   "invalid index object id"},
        RejectCase{"ObjectId41", with_headers({ordinary("a", ".M", "N...", "100644", kOid + "a")}),
                   "invalid index object id"},
        RejectCase{"ObjectIdNotHex",
                   with_headers({ordinary("a", ".M", "N...", "100644", "g"s + kOid.substr(1))}),
                   "invalid index object id"},
        RejectCase{"UnmergedThirdIdBad", with_headers({unmerged("a", "100644", kOid64 + "0")}),
                   "invalid index object id"}),
    [](const auto& info) { return std::string(info.param.name); });

// A score is R or C, then at least one digit, with a value of at most 100. Score256 would become 0
// in an 8-bit accumulator, and ScoreHugeNumber is 2^64 + 100, which would become 100 in a 32- or
// 64-bit one, so the bound has to be applied while digits are read. An empty record after a rename
// is reported as a missing source, not as an unknown entry, because it stands in the source's
// place.
INSTANTIATE_TEST_SUITE_P(
    Renames, ParseStatusRejectTest,
    testing::Values(RejectCase{"ScoreLetterOnly", with_headers({renamed("b", "R"), "a"}),
                               "invalid rename/copy score"},
                    RejectCase{"CopyLetterOnly", with_headers({renamed("b", "C"), "a"}),
                               "invalid rename/copy score"},
                    RejectCase{"Score101", with_headers({renamed("b", "R101"), "a"}),
                               "invalid rename/copy score"},
                    RejectCase{"Score256", with_headers({renamed("b", "C256"), "a"}),
                               "invalid rename/copy score"},
                    RejectCase{"ScorePlus", with_headers({renamed("b", "R+50"), "a"}),
                               "invalid rename/copy score"},
                    RejectCase{"ScoreMinus", with_headers({renamed("b", "R-1"), "a"}),
                               "invalid rename/copy score"},
                    RejectCase{"ScoreTrailingLetter", with_headers({renamed("b", "R1a"), "a"}),
                               "invalid rename/copy score"},
                    RejectCase{"ScoreLowerCase", with_headers({renamed("b", "r100"), "a"}),
                               "invalid rename/copy score"},
                    RejectCase{"ScoreOtherLetter", with_headers({renamed("b", "M100"), "a"}),
                               "invalid rename/copy score"},
                    // Would wrap a 32- or 64-bit accumulator back into range.
                    RejectCase{"ScoreHugeNumber",
                               with_headers({renamed("b", "R18446744073709551716"), "a"}),
                               "invalid rename/copy score"},
                    RejectCase{"ScoreZerosThen101", with_headers({renamed("b", "R000101"), "a"}),
                               "invalid rename/copy score"},
                    // The score is checked before the source is looked for.
                    RejectCase{"BadScoreAsLastRecord", with_headers({renamed("b", "R101")}),
                               "invalid rename/copy score"},
                    RejectCase{"RenameAsLastRecord", with_headers({renamed("b")}),
                               "missing rename/copy source"},
                    RejectCase{"RenameThenEmptyRecord", with_headers({renamed("b"), ""}),
                               "missing rename/copy source"},
                    RejectCase{"RenameThenEmptyThenMore", with_headers({renamed("b"), "", "? c"}),
                               "missing rename/copy source"}),
    [](const auto& info) { return std::string(info.param.name); });

// These records need their marker, a space and at least one path byte. "?ab" is long enough but
// lacks the space. Ignored entries are validated just as strictly, although they add nothing to
// the summary.
INSTANTIATE_TEST_SUITE_P(
    UntrackedAndIgnored, ParseStatusRejectTest,
    testing::Values(RejectCase{"UntrackedAlone", with_headers({"?"}), "invalid untracked entry"},
                    RejectCase{"UntrackedNoPath", with_headers({"? "}), "invalid untracked entry"},
                    RejectCase{"UntrackedNoSpace", with_headers({"?ab"}),
                               "invalid untracked entry"},
                    RejectCase{"UntrackedTab", with_headers({"?\tab"}), "invalid untracked entry"},
                    RejectCase{"IgnoredAlone", with_headers({"!"}), "invalid ignored entry"},
                    RejectCase{"IgnoredNoPath", with_headers({"! "}), "invalid ignored entry"},
                    RejectCase{"IgnoredNoSpace", with_headers({"!a"}), "invalid ignored entry"}),
    [](const auto& info) { return std::string(info.param.name); });

// Starting from kMaxCount, the first countable entry must fail. Starting from kMaxCount - 1, the
// ordinary entry brings the count to the maximum and "? b" is the one refused. Ordinary, rename,
// conflict and untracked entries all draw on the same counter.
INSTANTIATE_TEST_SUITE_P(
    Limits, ParseStatusRejectTest,
    testing::Values(
        RejectCase{"UntrackedAtLimit", with_headers({"? a"}), "too many entries", kMaxCount},
        RejectCase{"RenameAtLimit", with_headers({renamed("b"), "a"}), "too many entries",
                   kMaxCount},
        RejectCase{"UnmergedAtLimit", with_headers({unmerged("a")}), "too many entries", kMaxCount},
        RejectCase{"SecondEntryPastLimit", with_headers({ordinary("a"), "? b"}), "too many entries",
                   kMaxCount - 1},
        // The limit counts as a failing record: it outranks later bad records.
        RejectCase{"LimitBeforeLaterBadRecord", with_headers({"? a", "? "}), "too many entries",
                   kMaxCount}),
    [](const auto& info) { return std::string(info.param.name); });

// Whether both headers were present is decided after the last record, since they may come in any
// position. "# branch.oid" without its trailing space is an unrelated header that is skipped, so
// it neither supplies a value nor raises an invalid id error.
INSTANTIATE_TEST_SUITE_P(
    End, ParseStatusRejectTest,
    testing::Values(
        RejectCase{"NoHeaders", output({"? a"}), "missing branch headers"},
        RejectCase{"OnlyObjectId", output({kObjectIdHeader, "? a"}), "missing branch headers"},
        RejectCase{"OnlyBranch", output({kBranchHeader}), "missing branch headers"},
        RejectCase{"HeadersWithoutTrailingSpace",
                   output({"# branch.oid", "# branch.head", "# branch.oid" + kOid}),
                   "missing branch headers"},
        // A source record is a path, never a header.
        RejectCase{"BranchHeaderOnlyAsSource",
                   output({kObjectIdHeader, renamed("b"), kBranchHeader}),
                   "missing branch headers"},
        // A bad record outranks the missing headers.
        RejectCase{"BadRecordWithoutHeaders", output({"? a", "? "}), "invalid untracked entry"}),
    [](const auto& info) { return std::string(info.param.name); });

// The defaults for head and branch match what with_headers writes, so most cases stop after paths.
// The members are filled in order: a case that sets branch must spell out head as well.
struct AcceptCase {
  const char* name;
  std::string input;
  // Counts entries, not paths: a rename adds one here and two elements to paths, the new path
  // followed by its source.
  std::uint32_t dirty_count;
  std::vector<std::string> paths;
  // Empty for "(initial)", just as branch is empty for "(detached)".
  std::optional<std::string> head = kOid;
  std::optional<std::string> branch = "main";
};

class ParseStatusAcceptTest : public testing::TestWithParam<AcceptCase> {};

// The fingerprint is compared with status_fingerprint over the complete input, which shows that
// nothing is left out or converted before hashing. It cannot show that the function itself
// computes the right digest; IsTheDigestOfTheWholeInput does that with a fixed value.
TEST_P(ParseStatusAcceptTest, GivesTheSummary) {
  const auto result = parse_exact(GetParam().input);
  ASSERT_TRUE(result.ok()) << result.error().message;
  const WorktreeState& state = result.value();
  EXPECT_EQ(state.dirty_count, GetParam().dirty_count);
  EXPECT_EQ(state.paths, GetParam().paths);
  EXPECT_EQ(state.head, GetParam().head);
  EXPECT_EQ(state.branch, GetParam().branch);
  EXPECT_EQ(state.status_fingerprint, status_fingerprint(GetParam().input));
}

void PrintTo(const AcceptCase& c, std::ostream* os) {
  *os << c.name;
}

// The branch name is all the text after the single space that ends "branch.head", so a second
// space belongs to the name. A byte that is not valid UTF-8 becomes U+FFFD, the bytes EF BF BD,
// while object ids are kept exactly as written. Unknown headers are skipped without looking at
// their content, even when it holds control or non-UTF-8 bytes.
INSTANTIATE_TEST_SUITE_P(
    Headers, ParseStatusAcceptTest,
    testing::Values(
        AcceptCase{"OnlyBranchHeaders", with_headers({}), 0, {}},
        AcceptCase{
            "HeadersAfterEntries", output({"? a", kBranchHeader, kObjectIdHeader}), 1, {"a"}},
        AcceptCase{"InitialAndDetached",
                   output({"# branch.oid (initial)", "# branch.head (detached)"}),
                   0,
                   {},
                   std::nullopt,
                   std::nullopt},
        AcceptCase{"UpperCaseObjectIdKept",
                   output({"# branch.oid " + kOidUpper, kBranchHeader}),
                   0,
                   {},
                   kOidUpper},
        AcceptCase{
            "Sha256ObjectId", output({"# branch.oid " + kOid64, kBranchHeader}), 0, {}, kOid64},
        AcceptCase{"BranchWithSpacesStaysWhole",
                   output({kObjectIdHeader, "# branch.head  my branch "}),
                   0,
                   {},
                   kOid,
                   " my branch "},
        AcceptCase{"BranchBytesConverted",
                   output({kObjectIdHeader, "# branch.head f\xFFo"}),
                   0,
                   {},
                   kOid,
                   "f\xEF\xBF\xBDo"},
        AcceptCase{"OtherHeadersPassedOver",
                   with_headers({"# ", "# branch.upstream origin/main", "# branch.ab +1 -2",
                                 "# branch.oid", "# branch.head", "# stash 2", "#  \x01\xFF"}),
                   0,
                   {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Spaces, CR and LF after the last metadata field are part of the path, and repeated paths are
// neither merged nor sorted. The record after a rename is taken as its source whatever it looks
// like, so "# branch.head x" does not count as a second branch header and "? " does not count as a
// bad entry. The score of 26 zeros and a 1 has the value 1: the limit applies to the value, not to
// the number of digits. MixedObjectIdLengths shows that ids within one record need not be equally
// long.
INSTANTIATE_TEST_SUITE_P(
    Entries, ParseStatusAcceptTest,
    testing::Values(
        AcceptCase{"PathIsOneSpace", with_headers({ordinary(" ")}), 1, {" "}},
        AcceptCase{
            "PathKeepsSpacesCrLf", with_headers({ordinary("a b\r\nc  ")}), 1, {"a b\r\nc  "}},
        AcceptCase{"PathNotUtf8Converted", with_headers({"? \xFF.txt"}), 1, {"\xEF\xBF\xBD.txt"}},
        AcceptCase{"UntrackedPathStartingWithSpace", with_headers({"?  a"}), 1, {" a"}},
        AcceptCase{"OrderKept", with_headers({"? z", ordinary("m"), "? a"}), 3, {"z", "m", "a"}},
        AcceptCase{"SamePathTwice", with_headers({"? a", "? a"}), 2, {"a", "a"}},
        AcceptCase{"IgnoredNotCounted", with_headers({"! build/", "? a", "! x y"}), 1, {"a"}},
        AcceptCase{
            "RenameGivesPathThenSource", with_headers({renamed("new"), "old"}), 1, {"new", "old"}},
        AcceptCase{"TwoRenames",
                   with_headers({renamed("b"), "a", renamed("d", "C75"), "c"}),
                   2,
                   {"b", "a", "d", "c"}},
        AcceptCase{"SourceLookingLikeHeaderIsPath",
                   output({kObjectIdHeader, renamed("b"), "# branch.head x", kBranchHeader}),
                   1,
                   {"b", "# branch.head x"}},
        AcceptCase{
            "SourceLookingLikeBadEntryIsPath", with_headers({renamed("b"), "? "}), 1, {"b", "? "}},
        AcceptCase{"ScoresWithLeadingZeros",
                   with_headers({renamed("b", "R0100"), "a",
                                 renamed("d", "R"s + std::string(26, '0') + "1"), "c",
                                 renamed("f", "C0"), "e"}),
                   3,
                   {"b", "a", "d", "c", "f", "e"}},
        AcceptCase{"UnmergedEntry", with_headers({unmerged("conflict.txt")}), 1, {"conflict.txt"}},
        AcceptCase{
            "MixedObjectIdLengths", with_headers({unmerged("a", "160000", kOid64)}), 1, {"a"}},
        AcceptCase{"EveryStatusLetter",
                   with_headers({ordinary("a", ".A"), ordinary("b", "CD"), ordinary("c", "MR"),
                                 ordinary("d", "TU")}),
                   4,
                   {"a", "b", "c", "d"}},
        AcceptCase{"SubmoduleStates",
                   with_headers({ordinary("a", ".M", "SCMU"), ordinary("b", ".M", "S..."),
                                 ordinary("c", ".M", "S.M.")}),
                   3,
                   {"a", "b", "c"}},
        AcceptCase{"ObjectIdUpperCase",
                   with_headers({ordinary("a", ".M", "N...", "100755", kOidUpper)}),
                   1,
                   {"a"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The maximum itself is a legal count. The ignored record adds nothing, so "? a" takes the counter
// from kMaxCount - 1 to kMaxCount without an error.
TEST(ParseStatusLimitTest, LastCountableEntryReachesTheMaximum) {
  const auto result = parse_exact(with_headers({"! ignored", "? a"}), kMaxCount - 1);
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(result.value().dirty_count, kMaxCount);
  EXPECT_EQ(result.value().paths, std::vector<std::string>{"a"});
}

// A full counter is no error by itself. The limit may be tested only when an entry is about to be
// counted; testing it for each record would reject this input.
TEST(ParseStatusLimitTest, UncountedRecordsPassAtTheMaximum) {
  const auto result = parse_exact(with_headers({"! ignored", "# x"}), kMaxCount);
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(result.value().dirty_count, kMaxCount);
}

// Pairs of outputs whose summaries agree but whose bytes differ.
TEST(ParseStatusFingerprintTest, ChangesWithBytesThatLeaveTheSummaryAlone) {
  const std::string base = with_headers({ordinary("a"), "? \xFF"});
  // Each variant differs from base in one respect: an ignored entry, an extra header, a mode, the
  // letter case of an id, or a path byte. The last one already contains EF BF BD, which is what
  // the 0xFF in base is converted to, so both give the same path text.
  const std::string variants[] = {
      with_headers({ordinary("a"), "? \xFF", "! ignored"}),
      with_headers({"# branch.ab +0 -0", ordinary("a"), "? \xFF"}),
      with_headers({ordinary("a", ".M", "N...", "100755"), "? \xFF"}),
      with_headers({ordinary("a", ".M", "N...", "100644", kOidUpper), "? \xFF"}),
      // The raw byte counts, not its replacement.
      with_headers({ordinary("a"), "? \xEF\xBF\xBD"}),
  };
  const auto expected = parse_exact(base);
  ASSERT_TRUE(expected.ok());
  for (const std::string& variant : variants) {
    const auto result = parse_exact(variant);
    ASSERT_TRUE(result.ok()) << result.error().message;
    // Equal paths and counts are the premise of the test. Without them, a different fingerprint
    // could simply reflect a different summary.
    EXPECT_EQ(result.value().paths, expected.value().paths);
    EXPECT_EQ(result.value().dirty_count, expected.value().dirty_count);
    EXPECT_NE(result.value().status_fingerprint, expected.value().status_fingerprint);
  }
}

// Uses a constant digest instead of calling status_fingerprint, so a change to the hash, its text
// form or the bytes fed to it shows up here even if parser and function change together.
TEST(ParseStatusFingerprintTest, IsTheDigestOfTheWholeInput) {
  // SHA-256 of "# branch.oid (initial)\0# branch.head main\0".
  const auto result = parse_exact(output({"# branch.oid (initial)", kBranchHeader}));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value().status_fingerprint,
            "f9082e84ca9f4f3c10ed97b1ec4a18de804f263d000fea3bcb028cfa5224a2ca");
}

// Every truncation and every single-byte corruption of a rich output either parses or
// fails cleanly; under the address sanitizer this also proves no read leaves the buffer.
TEST(ParseStatusRobustnessTest, TruncatedAndCorruptedInputsFailCleanly) {
  // Contains each kind of record, including a rename with its source, so the loops below damage
  // every parsing branch.
  const std::string rich = with_headers(
      {"# branch.upstream o/m", ordinary("a b"), renamed("c"), "d", unmerged("e"), "? f", "! g"});
  // Runs from the empty input up to the complete one. Success is allowed because a cut right after
  // a record can leave valid output, for example after the two headers; a cut between the rename
  // and its source "d" must fail.
  for (std::size_t size = 0; size <= rich.size(); ++size) {
    const auto result = parse_exact(rich.substr(0, size));
    if (!result.ok()) {
      EXPECT_EQ(result.error().kind, WorktreeErrorKind::invalid_output);
    }
  }
  for (std::size_t at = 0; at < rich.size(); ++at) {
    // The separator, the NUL, the bytes that select a record kind and one byte that is not valid
    // UTF-8. They can split a record, turn it into another kind or empty a field while the total
    // length stays the same.
    for (char byte : {'\0', ' ', '1', '2', 'u', '?', '!', '#', '\xFF'}) {
      std::string corrupted = rich;
      corrupted[at] = byte;
      const auto result = parse_exact(corrupted);
      if (result.ok()) {
        // An accepted entry adds one path, or two for a rename, so there are never fewer paths
        // than counted entries. This holds because the count starts at zero here; with a larger
        // first_count it would not.
        EXPECT_GE(result.value().paths.size(), result.value().dirty_count);
        // A SHA-256 digest has 32 bytes, written as 64 hexadecimal digits.
        EXPECT_EQ(result.value().status_fingerprint.size(), 64u);
      }
    }
  }
}

}  // namespace
}  // namespace ostrel
