#!/usr/bin/env bash
# Checks the musl binaries of a packed module where no musl system is at hand, only Debian's musl
# package (its libc.so, which is also its loader) and the pinned Zig (scripts/tools.sh):
#
#   symbols  every symbol both binaries take is one musl's libc.so defines, or Node-API 8
#            (scripts/check-abi.js --musl). Debian has musl for x86-64 only: the arm64 binary is
#            checked against the x86-64 libc.so, which exports the same names
#   load     a musl process (scripts/musl-load-host.c) loads the linux-x64 binary with every
#            symbol bound at once, registers it, runs and tears down its runtime; the arm64 one
#            is not loaded anywhere (no arm64 musl here)
#   suite    the C++ tests built for x86-64 musl, linked statically, run with CTest; GoogleTest
#            is built for them from Debian's googletest source (/usr/src/googletest)
#
#   scripts/test-musl.sh PACKAGE_DIR [STEP]...    (default: all steps)
#
# No read through Node-API runs in a musl process: that needs a Node.js built for musl.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -lt 1 ]; then
  echo "usage: scripts/test-musl.sh PACKAGE_DIR [symbols|load|suite]..." >&2
  exit 2
fi
package=$(cd "$1" && pwd)
shift
cd "$root"
# shellcheck source=scripts/tools.sh
source scripts/tools.sh

musl_libc=/usr/lib/x86_64-linux-musl/libc.so
musl_loader=/lib/ld-musl-x86_64.so.1
out="$root/build-musl"
binary() { echo "$package/prebuilds/$1/ostrel-git.napi.musl.node"; }

symbols() {
  node scripts/check-abi.js --musl "$musl_libc" --machine 'Advanced Micro Devices X86-64' "$(binary linux-x64)"
  node scripts/check-abi.js --musl "$musl_libc" --machine AArch64 "$(binary linux-arm64)"
}

load() {
  mkdir -p "$out/host"
  # The Node-API functions the host does not answer itself (of those the symbols step allows),
  # as stubs that say which was called.
  # shellcheck disable=SC2016 # JavaScript, not shell
  node -e '
    const fs = require("node:fs");
    const host = fs.readFileSync(process.argv[1], "utf8");
    const { nodeApiSymbols } = require("./scripts/check-abi.js");
    const lines = ["void ostrel_stub_called(const char* name);"];
    for (const name of nodeApiSymbols()) {
      if (!new RegExp(`^int ${name}\\(`, "m").test(host)) lines.push(`void ${name}(void) { ostrel_stub_called("${name}"); }`);
    }
    fs.writeFileSync(process.argv[2], lines.join("\n") + "\n");
  ' scripts/musl-load-host.c "$out/host/stubs.c"
  local source
  for source in scripts/musl-load-host.c "$out/host/stubs.c"; do
    "$ZIG" cc -target x86_64-linux-musl -fPIC -O2 -Wall -Wextra -Werror -c "$source" \
      -o "$out/host/$(basename "$source" .c).o"
  done
  # A position-independent program for musl's loader, exporting the Node-API functions.
  "$ZIG" ld.lld -pie --export-dynamic -dynamic-linker "$musl_loader" -o "$out/host/musl-load-host" \
    "$out/host/musl-load-host.o" "$out/host/stubs.o" "$musl_libc"
  "$out/host/musl-load-host" "$(binary linux-x64)"
}

suite() {
  local toolchain="$root/cmake/x86_64-linux-musl.cmake" gtest="$out/googletest"
  if [ ! -e "$gtest/install/lib/libgtest.a" ]; then
    cmake -S /usr/src/googletest -B "$gtest/build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$gtest/install" -DBUILD_GMOCK=OFF >/dev/null
    cmake --build "$gtest/build" --parallel 4 >/dev/null
    cmake --install "$gtest/build" >/dev/null
  fi
  cmake -S "$root" -B "$out/tests" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DOSTREL_BUILD_ADDON=OFF -DOSTREL_BUILD_TESTS=ON -DCMAKE_PREFIX_PATH="$gtest/install" >/dev/null
  cmake --build "$out/tests" --parallel 4 >/dev/null
  # A static link: what runs is musl's libc.a, whatever libc the machine has.
  if readelf -dW "$out/tests/core/core_tests" | grep -q NEEDED; then
    echo "test-musl: core_tests needs shared libraries; it should be linked statically" >&2
    return 1
  fi
  ctest --test-dir "$out/tests" --output-on-failure --parallel 2
}

steps=("$@")
[ ${#steps[@]} -gt 0 ] || steps=(symbols load suite)
for step in "${steps[@]}"; do
  case $step in
    symbols | load | suite) echo "test-musl: $step" && "$step" ;;
    *)
      echo "usage: scripts/test-musl.sh PACKAGE_DIR [symbols|load|suite]..." >&2
      exit 2
      ;;
  esac
done
echo "test-musl: ${steps[*]}: ok"
