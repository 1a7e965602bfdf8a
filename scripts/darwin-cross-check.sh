#!/usr/bin/env bash
# Builds the macOS back end as a Mac would, from Linux, so that what Apple's headers refuse is
# seen on every CI run and not only on the hosted Mac jobs: every product and test file, for
# x86_64 (deployment target 10.15) and arm64 (11.0), with -Wall -Wextra -Werror and libc++'s
# availability markup, against Apple's macOS 13 headers as Zig ships them. Then links the addon
# bundle with ld64.lld-14 and our own link flags, and the C++ test binary; compiles each header
# on its own; and checks what the bundle exports (the module entry alone) and imports
# (Node-API, libSystem, libc++).
# Runs nothing: the binaries are for a Mac.
#
# The SDK it assembles per processor, under build-darwin/<arch>/MacOSX13.0.sdk:
#   usr/include         Zig's copies of Apple's headers for macOS 13
#   usr/include/c++/v1  Zig's libc++ and libc++abi headers
#   usr/lib             libSystem.tbd, macOS 11's stub (the oldest Zig has): a libSystem import
#                       that macOS 11 lacks fails the test link and the bundle's check
#   usr/lib, include    GoogleTest, built from the sources Debian installs with libgtest-dev;
#                       and, for the test binary only, libc++ and libc++abi built by Zig (no
#                       stub of Apple's libc++.1.dylib is at hand to link against)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
dir="$root/build-darwin"
# shellcheck source=scripts/tools.sh
source scripts/tools.sh
# The driver would add the host's search paths to a Mac's.
unset LIBRARY_PATH CPATH C_INCLUDE_PATH CPLUS_INCLUDE_PATH SDKROOT
zig_lib=$(realpath "$(node -p "JSON.parse(process.argv[1]).lib_dir" "$("$ZIG" env)")")
napi_include=$(node -p "require('node-api-headers').include_dir")
googletest=/usr/src/googletest/googletest
jobs=4
for needed in /usr/bin/ld64.lld-14:lld-14 "$googletest/src/gtest-all.cc:googletest"; do
  [ -e "${needed%:*}" ] || { echo "darwin-cross-check: needs ${needed%:*} (Debian's ${needed##*:})" >&2; exit 1; }
done
start=$SECONDS
summary=()

# <cmake arch> <zig arch> <deployment target>
targets=("x86_64 x86_64 10.15" "arm64 aarch64 11.0")

assemble_sdk() {
  local arch=$1 zig_arch=$2 sdk=$3 header_set
  rm -rf "$sdk"
  mkdir -p "$sdk/usr/include/c++/v1" "$sdk/usr/lib"
  # Zig searches the processor's headers first, then macOS 13's, then those of every version.
  for header_set in any-macos-any any-macos.13-any "$zig_arch-macos.13-none"; do
    cp -r "$zig_lib/libc/include/$header_set/." "$sdk/usr/include/"
  done
  cp -r "$zig_lib/libcxx/include/." "$zig_lib/libcxxabi/include/." "$sdk/usr/include/c++/v1/"
  cp "$zig_lib/libc/darwin/libSystem.11.tbd" "$sdk/usr/lib/libSystem.tbd"
  # The driver takes the SDK version, which the linker records, from here.
  echo '{ "Version": "13.0", "MaximumDeploymentTarget": "13.99", "CanonicalName": "macosx13.0" }' >"$sdk/SDKSettings.json"
}

# Zig builds libc++ and libc++abi for the target when it links a C++ program itself; its cache
# is kept per processor so that the two archives are found there unambiguously. They become one
# libc++.a, as Apple's libc++ re-exports libc++abi, for the driver's -lc++.
build_libcxx() {
  local zig_arch=$1 sdk=$2 work=$3
  rm -rf "$work/libcxx"
  mkdir -p "$work/zig-cache" "$work/libcxx"
  echo 'int main() { return 0; }' >"$work/empty.cpp"
  "$ZIG" build-exe -target "$zig_arch-macos.11.0" -O ReleaseFast -lc++ --name empty \
    --global-cache-dir "$work/zig-cache" --cache-dir "$work/zig-cache" \
    -femit-bin="$work/empty" "$work/empty.cpp"
  for library in libc++.a libc++abi.a; do
    local found
    found=$(find "$work/zig-cache" -name "$library" | head -1)
    [ -n "$found" ] || { echo "darwin-cross-check: Zig built no $library" >&2; exit 1; }
    (cd "$work/libcxx" && "$ZIG" ar x "$found")
  done
  "$ZIG" ar rcs "$sdk/usr/lib/libc++.a" "$work/libcxx"/*.o
}

# The compiler as cmake/darwin-zig.cmake sets it up, for what is built outside CMake.
set_cxx() {
  local arch=$1 target=$2 sdk=$3
  cxx=("$ZIG" clang --driver-mode=g++ -resource-dir "$zig_lib" "--target=$arch-apple-macos$target"
    -isysroot "$sdk" -stdlib++-isystem "$sdk/usr/include/c++/v1" -D_LIBCPP_ABI_VERSION=1
    -D_LIBCPP_ABI_NAMESPACE=__1)
}

build_googletest() {
  local arch=$1 sdk=$2 work=$3
  local gtest_cxx=("${cxx[@]}" -std=c++17 -O2 -I "$googletest/include" -I "$googletest")
  mkdir -p "$work/googletest"
  "${gtest_cxx[@]}" -c "$googletest/src/gtest-all.cc" -o "$work/googletest/gtest-all.o" &
  "${gtest_cxx[@]}" -c "$googletest/src/gtest_main.cc" -o "$work/googletest/gtest_main.o" &
  wait
  "$ZIG" ar rcs "$sdk/usr/lib/libgtest.a" "$work/googletest/gtest-all.o"
  "$ZIG" ar rcs "$sdk/usr/lib/libgtest_main.a" "$work/googletest/gtest_main.o"
  cp -r "$googletest/include/gtest" "$sdk/usr/include/"
}

# The markup must be on: std::atomic<T>::wait came with macOS 11.
check_markup() {
  if printf '#include <atomic>\nvoid f(std::atomic<int>& a) { a.wait(0); }\n' |
    "${cxx[@]}" -std=c++20 -x c++ -fsyntax-only - 2>/dev/null; then
    echo "darwin-cross-check: libc++ offers macOS 11's std::atomic::wait at 10.15: no availability markup" >&2
    exit 1
  fi
}

# Each header of ours compiled on its own: what one uses without including it may arrive
# through other headers on Linux and not on a Mac (glibc's <sys/wait.h> brings kill, Apple's
# does not).
mapfile -t own_headers < <(find core/src node/src core/test -name '*.h' \
  -not -path 'core/src/platform/linux/*' -not -path 'node/src/compat/*' | sort)
check_headers() {
  printf '%s\0' "${own_headers[@]}" |
    xargs -0 -P "$jobs" -n 1 "${cxx[@]}" -std=c++20 -Wall -Wextra -Werror \
      -Wno-pragma-once-outside-header -I core/src -I core/test -isystem "$napi_include" \
      -DNAPI_VERSION=8 -fsyntax-only -x c++
}

# Objects of one target of the build at $work.
count() { find "$work/build" -path "*/$1.dir/*" -name '*.o' | wc -l; }

for entry in "${targets[@]}"; do
  read -r arch zig_arch target <<<"$entry"
  work="$dir/$arch"
  sdk="$work/MacOSX13.0.sdk"
  mkdir -p "$work"
  assemble_sdk "$arch" "$zig_arch" "$sdk"
  build_libcxx "$zig_arch" "$sdk" "$work"
  set_cxx "$arch" "$target" "$sdk"
  if [ "$arch" = x86_64 ]; then check_markup; fi
  build_googletest "$arch" "$sdk" "$work"
  rm -rf "$work/build"
  cmake -S "$root" -B "$work/build" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/darwin-zig.cmake" -DOSTREL_ZIG="$ZIG" \
    -DOSTREL_DARWIN_SDK="$sdk" -DCMAKE_OSX_ARCHITECTURES="$arch" \
    -DCMAKE_OSX_DEPLOYMENT_TARGET="$target" -DOSTREL_PLATFORM=darwin -DOSTREL_BUILD_TESTS=ON \
    -DNODE_API_HEADERS_DIR="$napi_include"
  # A configure check that cannot link finds nothing, and the build would still pass.
  found=$(sed -n -E 's/^OSTREL_HAVE_([A-Z_]+):INTERNAL=1$/\1/p' "$work/build/CMakeCache.txt" | xargs)
  if [ "$found" != "ADDCHDIR_NP" ]; then
    echo "darwin-cross-check: configure found '$found', where a Mac finds ADDCHDIR_NP alone" >&2
    exit 1
  fi
  # Zig's libc++ is built for 11.0 (it has no headers older), which the x86_64 test link notes
  # for every object it takes; the shipped bundle does not link it.
  cmake --build "$work/build" --parallel "$jobs" 2>&1 |
    { grep -v -E 'libc\+\+\.a\(.*\) has version 11\.0\.0, which is newer than target minimum' || true; }
  node scripts/check-macho.js --arch "$arch" --min "$target" --tbd "$sdk/usr/lib/libSystem.tbd" \
    --libcxx "$sdk/usr/lib/libc++.a" "$work/build/ostrel_git.node"
  [ -x "$work/build/core/core_tests" ] || { echo "darwin-cross-check: no core_tests" >&2; exit 1; }
  check_headers
  summary+=("$arch (macOS $target): $(($(count ostrel_core) + $(count ostrel_git) + $(count ostrel_capabilities))) product files, $(count core_tests) test files and ${#own_headers[@]} headers on their own compiled; ostrel_git.node and core_tests linked")
done
printf 'darwin-cross-check: %s\n' "${summary[@]}"
echo "darwin-cross-check: passed in $((SECONDS - start)) s"
