/*
 * Checks the text helpers on raw bytes: lossy_utf8, which replaces malformed UTF-8 with U+FFFD,
 * is_valid_utf8, and trim_white_space. One table of inputs serves two tests, the first comparing
 * the converted text and the second holding the validator to the same table. Inputs are spelled as
 * byte escapes, so the results do not depend on the encoding of the source.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <string>

namespace ostrel {
namespace {

using namespace std::string_literals;

// U+FFFD, the replacement character, as its three UTF-8 bytes.
const std::string kFffd = "\xEF\xBF\xBD";

std::string fffd(int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += kFffd;
  return out;
}

struct LossyCase {
  const char* name;
  std::string bytes;
  std::string text;
};

class LossyUtf8Test : public testing::TestWithParam<LossyCase> {};

TEST_P(LossyUtf8Test, ReplacesEachMaximalSubpart) {
  EXPECT_EQ(lossy_utf8(GetParam().bytes), GetParam().text);
}

// Failure messages name the case instead of dumping its bytes.
void PrintTo(const LossyCase& c, std::ostream* os) {
  *os << c.name;
}

// The number of replacements is the point of most malformed cases. F1 80 80 is a good start of a
// longer sequence, so it becomes one U+FFFD; E1 80 and C2 follow with one each, which makes three
// before "b". In ED A0 80 the second byte can never follow ED, so no prefix holds together and
// each byte is replaced alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, LossyUtf8Test,
    testing::Values(
        LossyCase{"Empty", "", ""}, LossyCase{"Ascii", "src/main.cpp", "src/main.cpp"},
        LossyCase{"ControlBytesStay", std::string("a\r\n\t\x01 b", 7),
                  std::string("a\r\n\t\x01 b", 7)},
        LossyCase{"ValidMultiByteStays", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF",
                  "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
        LossyCase{"LongAsciiThenValid", std::string(37, 'x') + "\xC3\xA9",
                  std::string(37, 'x') + "\xC3\xA9"},
        LossyCase{"UnicodeStandardExample", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
                  "a"s + fffd(3) + "b" + fffd(1) + "c" + fffd(2) + "d"},
        LossyCase{"Surrogate", "\xED\xA0\x80", fffd(3)},
        LossyCase{"OverlongNul", std::string("\xC0\x80", 2), fffd(2)},
        LossyCase{"OverlongThreeByte", "\xE0\x80\xAF", fffd(3)},
        LossyCase{"BeyondMaximum", "\xF4\x90\x80\x80", fffd(4)},
        LossyCase{"TruncatedAtEnd", "ab\xE2\x82", "ab"s + fffd(1)},
        LossyCase{"TruncatedFourByteBeforeAscii", "\xF0\x9F\x98z", fffd(1) + "z"},
        LossyCase{"LoneFF", "\xFF", fffd(1)},
        LossyCase{"InvalidAfterLongAsciiPrefix",
                  std::string(20, 'p') + "\xFF" + std::string(20, 'q'),
                  std::string(20, 'p') + kFffd + std::string(20, 'q')},
        LossyCase{"LeadsF5AndAbove", "\xF5\xF8\xFE", fffd(3)},
        LossyCase{"ValidAroundInvalid", "\xC3\xA9\x80\xC3\xA9", "\xC3\xA9" + kFffd + "\xC3\xA9"}),
    [](const testing::TestParamInfo<LossyCase>& info) { return std::string(info.param.name); });

// Every lossy output is valid, and the validator agrees with the converter on what needs
// replacing.
TEST_P(LossyUtf8Test, ValidExactlyWhenNothingIsReplaced) {
  EXPECT_TRUE(is_valid_utf8(GetParam().text));
  // Valid input must come through unchanged, and invalid input must differ from its conversion.
  EXPECT_EQ(is_valid_utf8(GetParam().bytes), GetParam().bytes == GetParam().text);
}

TEST(TrimWhiteSpaceTest, TrimsUnicodeWhiteSpaceOnlyAtTheEnds) {
  // The literal with U+3000 is split before "fatal" because a hex escape takes in every hex digit
  // after it, and "f" and "a" are hex digits.
  const struct {
    std::string text;
    std::string trimmed;
  } cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"  fatal: x \n", "fatal: x"},
      {"\xC2\xA0\xE3\x80\x80"
       "fatal\xE2\x80\xA8",
       "fatal"},                                 // U+00A0, U+3000, U+2028
      {"a \xE2\x80\x83 b", "a \xE2\x80\x83 b"},  // U+2003 inside stays
      {"\xC3\xA9\n", "\xC3\xA9"},                // not white space: kept
      {"\xE2\x80\x8B", "\xE2\x80\x8B"},          // U+200B is not White_Space
      {kFffd + " ", kFffd},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
}

}  // namespace
}  // namespace ostrel
