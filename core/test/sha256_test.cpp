/*
 * Checks SHA-256 against fixed digests and its implementations against each other. The portable
 * path is compared with known vectors, the accelerated path with the same vectors and then with
 * the portable one over many lengths and alignments, and sha256() with both. Tests that call the
 * accelerated path directly skip themselves where the CPU lacks the instructions. The decision
 * whether a CPU qualifies is tested apart, from made-up register values, so those cases run on any
 * machine.
 */
#include "status/sha256_detail.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "status/fingerprint.h"

namespace ostrel {
namespace {

std::string hex(const Sha256Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t byte : digest) {
    // High four bits first, so that 0xba comes out as "ba".
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0F];
  }
  return out;
}

// Deterministic bytes covering every value, so a byte-order slip cannot hide.
std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  // A xorshift generator: the state must not start at zero, because shifts and xors would then
  // keep it at zero for good.
  std::uint32_t x = 2463534242u;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

struct Vector {
  const char* name;
  std::string message;
  const char* digest;
};

class Sha256VectorTest : public testing::TestWithParam<Vector> {};

// The portable path needs no CPU feature, so its vectors are checked on every machine.
TEST_P(Sha256VectorTest, PortablePathMatches) {
  EXPECT_EQ(hex(detail::sha256_portable(GetParam().message)), GetParam().digest);
}

TEST_P(Sha256VectorTest, AcceleratedPathMatches) {
  // Calling the accelerated path on a CPU without the extensions would run instructions it does
  // not have, so the check has to come before the call.
  if (!detail::has_accelerated_sha256()) GTEST_SKIP() << "no SHA extensions on this CPU";
  EXPECT_EQ(hex(detail::sha256_accelerated(GetParam().message)), GetParam().digest);
}

TEST_P(Sha256VectorTest, FingerprintIsLowerCaseHexOfDigest) {
  EXPECT_EQ(status_fingerprint(GetParam().message), GetParam().digest);
}

// The lengths around 55/56 and 64 bytes decide whether the length fits in the last block.
// Failure messages name the case instead of dumping its bytes.
void PrintTo(const Vector& c, std::ostream* os) {
  *os << c.name;
}

// Padding adds one byte and an 8-byte length. 55 + 1 + 8 = 64 fills one block exactly, while 56
// bytes need a second one. 64 bytes fill a block with data and leave all the padding to the next.
// The 448-bit message is also 56 bytes long, but with varied content, so misplaced bytes show up
// too.
INSTANTIATE_TEST_SUITE_P(
    Fips180, Sha256VectorTest,
    testing::Values(
        Vector{"Empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        Vector{"Abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        Vector{"TwoBlocks448Bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
               "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        Vector{"OneMillionA", std::string(1000000, 'a'),
               "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        Vector{"Length55", std::string(55, 'a'),
               "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        Vector{"Length56", std::string(56, 'a'),
               "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        Vector{"Length63", std::string(63, 'a'),
               "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
        Vector{"Length64", std::string(64, 'a'),
               "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        Vector{"Length65", std::string(65, 'a'),
               "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"}),
    [](const testing::TestParamInfo<Vector>& info) { return std::string(info.param.name); });

TEST(Sha256PathsTest, AgreeOnEveryLengthUpTo300) {
  if (!detail::has_accelerated_sha256()) GTEST_SKIP() << "no SHA extensions on this CPU";
  const std::string bytes = pattern(300);
  // From the empty message to 300 bytes, which is four whole blocks and a tail of 44, so each tail
  // length from 0 to 63 occurs with several block counts.
  for (std::size_t length = 0; length <= bytes.size(); ++length) {
    const std::string_view message(bytes.data(), length);
    ASSERT_EQ(hex(detail::sha256_accelerated(message)), hex(detail::sha256_portable(message)))
        << "length " << length;
  }
}

TEST(Sha256PathsTest, AgreeOnLargeUnalignedBuffer) {
  if (!detail::has_accelerated_sha256()) GTEST_SKIP() << "no SHA extensions on this CPU";
  // Dropping the first 3 bytes leaves 8388642: 131072 whole blocks and a tail of 34, read from a
  // start that is off the buffer's own alignment.
  const std::string bytes = pattern((8 << 20) + 37);
  const std::string_view message = std::string_view(bytes).substr(3);
  EXPECT_EQ(hex(detail::sha256_accelerated(message)), hex(detail::sha256_portable(message)));
  EXPECT_EQ(hex(sha256(message)), hex(detail::sha256_accelerated(message)));
}

// sha256() runs whichever path this CPU was given, the portable one on arm64 and on x86 CPUs
// without the extensions: it must agree with the portable path wherever the tests run.
TEST(Sha256PathsTest, ChosenPathAgreesWithPortableOnEveryLengthUpTo1100) {
  const std::string bytes = pattern(1100);
  for (std::size_t length = 0; length <= bytes.size(); ++length) {
    // Takes the end of the buffer instead of its beginning, so the start address moves with the
    // length: 1 byte starts at offset 1099, 1100 bytes at offset 0.
    const std::string_view message = std::string_view(bytes).substr(bytes.size() - length);
    ASSERT_EQ(hex(sha256(message)), hex(detail::sha256_portable(message))) << "length " << length;
  }
}

// The x86 path needs three features; a CPU that announces only some of them gets the portable
// one (SHA without SSE4.1 is what some virtual machines announce).
struct Announced {
  const char* name;
  std::uint32_t leaf1_ecx;
  std::uint32_t leaf7_ebx;
  bool accelerated;
};

class Sha256FeatureTest : public testing::TestWithParam<Announced> {};

TEST_P(Sha256FeatureTest, AcceleratedOnlyWithEveryFeature) {
  // The function judges register values passed to it and does not ask the CPU, which lets one
  // machine test every combination.
  EXPECT_EQ(detail::sha_extensions_announced(GetParam().leaf1_ecx, GetParam().leaf7_ebx),
            GetParam().accelerated);
}

// Bit positions in CPUID's answers: the first two belong to ECX of leaf 1, kSha to EBX of leaf 7.
constexpr std::uint32_t kSsse3 = 1u << 9, kSse41 = 1u << 19, kSha = 1u << 29;

// The inverted masks set every bit except the one named, so a check that accepts any nonzero
// register fails these cases.
INSTANTIATE_TEST_SUITE_P(
    Cpuid, Sha256FeatureTest,
    testing::Values(Announced{"All", kSsse3 | kSse41, kSha, true},
                    Announced{"AllAmongOthers", ~0u, ~0u, true},
                    Announced{"NoSha", kSsse3 | kSse41, ~kSha, false},
                    Announced{"NoSse41", ~kSse41, kSha, false},
                    Announced{"NoSsse3", ~kSsse3, kSha, false},
                    Announced{"ShaBitInTheWrongLeaf", kSsse3 | kSse41 | kSha, 0, false},
                    Announced{"None", 0, 0, false}),
    [](const testing::TestParamInfo<Announced>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ostrel
