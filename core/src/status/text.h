#pragma once

#include <string>
#include <string_view>

namespace ostrel {

// UTF-8 text from arbitrary bytes: valid input is copied unchanged; each maximal
// ill-formed subpart becomes one U+FFFD. Pure and thread-safe.
std::string lossy_utf8(std::string_view bytes);

}  // namespace ostrel
