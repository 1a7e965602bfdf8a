// Throughput of the status fingerprint and parser over a large synthetic git status output.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "status/fingerprint.h"
#include "status/parser.h"
#include "status/sha256_detail.h"

namespace {

// The generator's loop bound and the value of the "entries" counter, so the reported count follows
// the data.
constexpr int kEntries = 1000000;

// xorshift: the same output on every run and machine.
class Random {
 public:
  std::uint32_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_;
  }

 private:
  // Must start nonzero: shifts and xors of zero give zero, so the generator would then return zero
  // forever.
  std::uint32_t state_ = 0x9E3779B9u;
};

// Appends 40 hex digits, one draw each; the low four bits (0 to 15) pick the digit.
void append_object_id(std::string& out, Random& random) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int i = 0; i < 40; ++i) out += kDigits[random.next() & 15];
}

// The loop index `i` goes into the file name, so no two calls with different indices give the same
// path. Each call takes two draws, which keeps the sequence reproducible.
void append_path(std::string& out, Random& random, int i) {
  out += "src/module_" + std::to_string(random.next() % 100) + "/";
  // A few names outside ASCII keep the UTF-8 check honest.
  if (random.next() % 20 == 0) out += "r\xC3\xA9sum\xC3\xA9_";
  out += "file_" + std::to_string(i) + ".cpp";
}

// About 100 MB in one million entries: ordinary changes and untracked files mostly, some
// renames and conflicts, between the two branch headers and a passed-over one.
const std::string& synthetic_output() {
  // Built once, on the first call, and shared by all the benchmarks through the returned
  // reference.
  static const std::string output = [] {
    std::string out;
    // 110 MiB up front, so the string need not be reallocated and copied repeatedly while it grows
    // to about 100 MB.
    out.reserve(110u << 20);
    Random random;
    out += "# branch.oid ";
    append_object_id(out, random);
    out += '\0';
    out += "# branch.head main";
    out += '\0';
    out += "# branch.upstream origin/main";
    out += '\0';
    for (int i = 0; i < kEntries; ++i) {
      // 0 to 44 is an ordinary change, 45 to 52 a rename, 53 and 54 a conflict, and 55 to 99 an
      // untracked file: shares of 45, 8, 2 and 45 percent.
      const std::uint32_t kind = random.next() % 100;
      if (kind < 45) {
        out += "1 .M N... 100644 100644 100644 ";
        append_object_id(out, random);
        out += ' ';
        append_object_id(out, random);
        out += ' ';
      } else if (kind < 53) {
        out += "2 R. N... 100644 100644 100644 ";
        append_object_id(out, random);
        out += ' ';
        append_object_id(out, random);
        out += " R";
        // A similarity score from 50 to 100, as `% 51` gives 0 to 50.
        out += std::to_string(50 + random.next() % 51);
        out += ' ';
        append_path(out, random, i);
        out += '\0';
        // A rename has two NUL-terminated paths. The new one is complete here; the shared lines
        // after the branches finish the old one behind this prefix.
        out += "old/";
      } else if (kind < 55) {
        out += "u UU N... 100644 100644 100644 100644 ";
        for (int id = 0; id < 3; ++id) {
          append_object_id(out, random);
          out += ' ';
        }
      } else {
        out += "? ";
      }
      append_path(out, random, i);
      out += '\0';
    }
    return out;
  }();
  return output;
}

// Call after the timed loop, when the iteration count is final. The product is taken in 64 bits
// because 100 MB times a few dozen iterations exceeds 32 bits.
void set_throughput(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(synthetic_output().size()));
  state.counters["MB"] = static_cast<double>(synthetic_output().size()) / 1e6;
}

void BM_Fingerprint(benchmark::State& state) {
  // Fetched before the loop so that generating the text is not timed.
  const std::string& output = synthetic_output();
  for (auto _ : state) {
    benchmark::DoNotOptimize(ostrel::status_fingerprint(output));
  }
  set_throughput(state);
  state.SetLabel(ostrel::detail::has_accelerated_sha256() ? "sha extensions" : "portable");
}

void BM_ParseAndFingerprint(benchmark::State& state) {
  const std::string& output = synthetic_output();
  for (auto _ : state) {
    auto result = ostrel::parse_status(output);
    if (!result.ok()) {
      // After SkipWithError the loop must be left explicitly, hence the break.
      state.SkipWithError(result.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(result);
  }
  set_throughput(state);
  state.counters["entries"] = kEntries;
}

// Measures the portable hash even where BM_Fingerprint is labelled as using the extensions, so the
// two can be compared on one machine.
void BM_Sha256Portable(benchmark::State& state) {
  const std::string& output = synthetic_output();
  for (auto _ : state) {
    benchmark::DoNotOptimize(ostrel::detail::sha256_portable(output));
  }
  set_throughput(state);
}

BENCHMARK(BM_Fingerprint)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseAndFingerprint)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha256Portable)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
