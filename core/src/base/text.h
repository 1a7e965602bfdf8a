#pragma once

#include <string>
#include <string_view>

namespace ostrel {

// UTF-8 text from arbitrary bytes: valid input is copied unchanged; each maximal
// ill-formed subpart becomes one U+FFFD. Pure and thread-safe.
std::string lossy_utf8(std::string_view bytes);

// lossy_utf8 of `bytes` appended to `text`. Thread-safe for distinct `text`s.
void append_lossy_utf8(std::string& text, std::string_view bytes);

// True when `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values above
// U+10FFFF). Pure and thread-safe.
bool is_valid_utf8(std::string_view bytes);

// `text` without the Unicode White_Space characters at either end. `text` must be valid
// UTF-8 (as lossy_utf8 returns it). Pure and thread-safe.
std::string_view trim_white_space(std::string_view text);

}  // namespace ostrel
