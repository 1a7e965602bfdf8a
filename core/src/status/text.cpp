#include "status/text.h"

#include <cstdint>
#include <cstring>

namespace ostrel {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence at `p`; or 0, with `bad_length` set to the length of
// the maximal ill-formed subpart that starts there (at least 1).
std::size_t sequence_length(const unsigned char* p, const unsigned char* end,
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

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  const auto* begin = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = begin + bytes.size();
  if (is_ascii(begin, bytes.size())) return std::string(bytes);

  // Most other paths are valid too: find the first ill-formed byte before building anything.
  const auto* p = begin;
  std::size_t bad_length = 0;
  while (p != end) {
    const std::size_t length = sequence_length(p, end, bad_length);
    if (length == 0) break;
    p += length;
  }
  if (p == end) return std::string(bytes);

  std::string text;
  text.reserve(bytes.size() + 2 * kReplacement.size());
  text.append(bytes.data(), static_cast<std::size_t>(p - begin));
  while (p != end) {
    const std::size_t length = sequence_length(p, end, bad_length);
    if (length == 0) {
      text.append(kReplacement);
      p += bad_length;
    } else {
      text.append(reinterpret_cast<const char*>(p), length);
      p += length;
    }
  }
  return text;
}

}  // namespace ostrel
