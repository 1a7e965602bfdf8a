#!/usr/bin/env bash
# Runs the tests under sanitizers and fails on any report:
#   asan  the C++ tests with AddressSanitizer and UndefinedBehaviorSanitizer (build-asan)
#   tsan  the C++ tests with ThreadSanitizer (build-tsan)
#   js    the JavaScript tests against an ASan build of the addon, leaks checked (build-asan-addon)
# Usage: scripts/sanitize.sh [asan|tsan|js]...   (all three by default)
# The compiler is g++ unless CXX says otherwise; CXX=clang++ builds into *-clang folders.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)
export CXX=${CXX:-g++}  # read by CMake when it first configures a folder
tag=
if [[ $CXX == *clang* ]]; then tag=-clang; fi

run() {
  echo "+ $*" >&2
  "$@"
}

build() {
  local dir=$1
  shift
  run cmake -S "$root" -B "$root/$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
  run cmake --build "$root/$dir" --parallel "$jobs"
}

# Sanitizer reports go to standard error; a test that tolerates its child's failure must not
# hide one, so every log is searched as well.
check_log() {
  if grep -E -n 'ERROR: (AddressSanitizer|LeakSanitizer)|WARNING: ThreadSanitizer|Sanitizer has encountered a fatal error|runtime error:' "$1"; then
    echo "sanitize: reports found, see $1" >&2
    exit 1
  fi
}

ctest_under() {
  local dir=$1 log="$root/$1/sanitize.log"
  run ctest --test-dir "$root/$dir" --output-on-failure --parallel "$jobs" 2>&1 | tee "$log"
  check_log "$log"
}

cxx_asan() {
  build "build-asan$tag" -DOSTREL_BUILD_TESTS=ON -DOSTREL_BUILD_ADDON=OFF \
    -DOSTREL_SANITIZE=address,undefined
  ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest_under "build-asan$tag"
}

cxx_tsan() {
  build "build-tsan$tag" -DOSTREL_BUILD_TESTS=ON -DOSTREL_BUILD_ADDON=OFF -DOSTREL_SANITIZE=thread
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest_under "build-tsan$tag"
}

js_asan() {
  local dir="build-asan-addon$tag" runtime flags=()
  if [ -n "$tag" ]; then
    flags=(-DCMAKE_CXX_FLAGS=-shared-libasan -DCMAKE_MODULE_LINKER_FLAGS=-shared-libasan)
    runtime=$("$CXX" -print-file-name=libclang_rt.asan-x86_64.so)
  else
    runtime=$("$CXX" -print-file-name=libasan.so)
  fi
  build "$dir" -DOSTREL_SANITIZE=address,undefined \
    -DNODE_API_HEADERS_DIR="$(node -p "require('node-api-headers').include_dir")" "${flags[@]}"

  # Node.js is not instrumented, so the runtime must be loaded before anything else. Every
  # program the tests start inherits the preload (git, sh, the compilers of the benchmark
  # helper); leaks are judged in node processes only, through options read per program name.
  local options="$root/$dir/asan-options"
  mkdir -p "$options"
  # The runtime's tracking of dynamic thread-local storage guesses block bounds with a test
  # meant for old glibc; when the guess misfires the leak check crashes while scanning at exit.
  # Only the addon's thread-local pointer lives there, and it owns nothing.
  echo 'detect_leaks=1:intercept_tls_get_addr=0' >"$options/node"
  local log="$root/$dir/sanitize.log" files=(node/test/*.test.js)
  # The pack test builds the package from scratch (minutes) and checks packaging, not memory.
  run env LD_PRELOAD="$runtime" \
    ASAN_OPTIONS="detect_leaks=0:include_if_exists=$options/%b" \
    LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0" \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    OSTREL_GIT_TEST_ADDON="$root/$dir/ostrel_git.node" \
    OSTREL_SKIP_PACK_TEST=1 \
    node --test "${files[@]}" 2>&1 | tee "$log"
  check_log "$log"
}

steps=("$@")
[ ${#steps[@]} -gt 0 ] || steps=(asan tsan js)
for step in "${steps[@]}"; do
  case $step in
    asan) cxx_asan ;;
    tsan) cxx_tsan ;;
    js) js_asan ;;
    *)
      echo "usage: scripts/sanitize.sh [asan|tsan|js]..." >&2
      exit 2
      ;;
  esac
done
echo "sanitize: ${steps[*]}: no reports"
