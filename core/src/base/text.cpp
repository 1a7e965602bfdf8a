#include "base/text.h"

#include <cstdint>
#include <cstring>

namespace ostrel {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence at `p`; or 0, with `bad_length` set to the length of
// the maximal ill-formed subpart that starts there (at least 1). The one UTF-8 decoder.
std::size_t well_formed_length(const unsigned char* p, const unsigned char* end,
                               std::size_t& bad_length) {
  const unsigned char lead = p[0];
  std::size_t length;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead < 0x80) return 1;
  if (lead < 0xC2) {
    bad_length = 1;
    return 0;
  } else if (lead < 0xE0) {
    length = 2;
  } else if (lead < 0xF0) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead < 0xF5) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // beyond U+10FFFF
  } else {
    bad_length = 1;
    return 0;
  }
  // Only the second byte has a narrowed range; the rest are plain continuation bytes.
  for (std::size_t i = 1; i < length; ++i) {
    if (p + i == end || p[i] < low || p[i] > high) {
      bad_length = i;
      return 0;
    }
    low = 0x80;
    high = 0xBF;
  }
  return length;
}

bool is_ascii(const unsigned char* p, std::size_t size) {
  constexpr std::uint64_t kTop = 0x8080808080808080ULL;
  if (size < 8) {
    unsigned char any = 0;
    for (std::size_t i = 0; i < size; ++i) any |= p[i];
    return any < 0x80;
  }
  std::uint64_t any = 0;
  std::uint64_t word;
  for (std::size_t i = 0; i + 8 < size; i += 8) {
    std::memcpy(&word, p + i, 8);
    any |= word;
  }
  // The last word may overlap the one before it.
  std::memcpy(&word, p + size - 8, 8);
  return ((any | word) & kTop) == 0;
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point of the well-formed sequence of `length` bytes at `p`.
char32_t code_point(const unsigned char* p, std::size_t length) {
  if (length == 1) return p[0];
  char32_t c = p[0] & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (p[k] & 0x3F);
  return c;
}

// End of the prefix of [p, end) that is well-formed.
const unsigned char* first_ill_formed(const unsigned char* p, const unsigned char* end) {
  std::size_t bad_length = 0;
  while (p != end) {
    const std::size_t length = well_formed_length(p, end, bad_length);
    if (length == 0) break;
    p += length;
  }
  return p;
}

}  // namespace

void append_lossy_utf8(std::string& text, std::string_view bytes) {
  const auto* begin = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = begin + bytes.size();
  if (is_ascii(begin, bytes.size())) {
    text.append(bytes);
    return;
  }
  // Most other paths are valid too: find the first ill-formed byte before converting.
  const auto* p = first_ill_formed(begin, end);
  text.append(bytes.data(), static_cast<std::size_t>(p - begin));
  std::size_t bad_length = 0;
  while (p != end) {
    const std::size_t length = well_formed_length(p, end, bad_length);
    if (length == 0) {
      text.append(kReplacement);
      p += bad_length;
    } else {
      text.append(reinterpret_cast<const char*>(p), length);
      p += length;
    }
  }
}

std::string lossy_utf8(std::string_view bytes) {
  std::string text;
  append_lossy_utf8(text, bytes);
  return text;
}

bool is_valid_utf8(std::string_view bytes) {
  const auto* begin = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = begin + bytes.size();
  return first_ill_formed(begin, end) == end;
}

std::string_view trim_white_space(std::string_view text) {
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = begin + text.size();
  std::size_t bad_length = 0;
  while (begin != end) {
    const std::size_t length = well_formed_length(begin, end, bad_length);
    if (length == 0 || !is_white_space(code_point(begin, length))) break;
    begin += length;
  }
  while (end != begin) {
    const auto* start = end - 1;
    while (start != begin && (*start & 0xC0) == 0x80) --start;
    if (well_formed_length(start, end, bad_length) != static_cast<std::size_t>(end - start) ||
        !is_white_space(code_point(start, static_cast<std::size_t>(end - start)))) {
      break;
    }
    end = start;
  }
  return text.substr(static_cast<std::size_t>(reinterpret_cast<const char*>(begin) - text.data()),
                     static_cast<std::size_t>(end - begin));
}

}  // namespace ostrel
