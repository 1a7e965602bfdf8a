/*
 * Hashes the output and spells the digest in hex, two characters a byte.
 */
#include "status/fingerprint.h"

#include "status/sha256.h"

namespace ostrel {

std::string status_fingerprint(std::string_view output) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const Sha256Digest digest = sha256(output);
  std::string hex(2 * digest.size(), '\0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    // High nibble first: the byte 0xA3 becomes "a3".
    hex[2 * i] = kDigits[digest[i] >> 4];
    hex[2 * i + 1] = kDigits[digest[i] & 0x0F];
  }
  return hex;
}

}  // namespace ostrel
