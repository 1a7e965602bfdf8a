#!/usr/bin/env bash
# Compiles everything outside the Linux back end as a strict POSIX.1-2008 system would see it,
# so that nothing Linux-only leaks into the portable path: clang with libc++, no _GNU_SOURCE,
# _POSIX_C_SOURCE=200809L, the posix back end, and the Linux-only headers (sys/epoll.h,
# sys/eventfd.h, sys/prctl.h, sys/syscall.h, every linux/*) replaced by ones that fail, found
# first. glibc compiles those headers under any feature macro, hence the replacements.
# Builds the core library and the addon (build-portability); runs nothing.
# Left out: core/src/platform/linux (the Linux back end), core/src/platform/darwin (macOS
# headers, built on a Mac only) and node/src/compat (glibc symbol versions of the Linux
# prebuilt binaries).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
dir="$root/build-portability"
poison="$dir/poisoned-headers"

# glibc's own headers include these (errno.h and limits.h for their numbers): they pass through
# to glibc's copies, and no file of ours may name one itself (checked below).
passed=(linux/errno.h linux/limits.h)

rm -rf "$poison"
mkdir -p "$dir"
poison_header() {
  mkdir -p "$(dirname "$poison/$1")"
  printf '#error "<%s> is Linux-only: the portable build may not include it"\n' "$1" >"$poison/$1"
}
for header in sys/epoll.h sys/eventfd.h sys/prctl.h sys/syscall.h; do poison_header "$header"; done
(cd /usr/include && find linux -name '*.h') | while read -r header; do poison_header "$header"; done
for header in "${passed[@]}"; do
  printf '// Included by glibc itself; our own files may not name it.\n#include_next <%s>\n' "$header" \
    >"$poison/$header"
done

# libc++ 14 calls glibc's pthread_cond_clockwait (2.30) whatever the feature macros, which then
# hide its declaration; the declaration is given back, and nothing else.
shim="$dir/libcxx-glibc-shim.h"
cat >"$shim" <<'SHIM'
#include <pthread.h>
#include <time.h>
#ifdef __cplusplus
extern "C"
#endif
int pthread_cond_clockwait(pthread_cond_t*, pthread_mutex_t*, clockid_t, const struct timespec*);
SHIM

# Every file the gate compiles, and the headers they include from the repository.
mapfile -t sources < <(find core/src node/src \( -name '*.cpp' -o -name '*.h' \) \
  -not -path 'core/src/platform/linux/*' -not -path 'core/src/platform/darwin/*' \
  -not -path 'node/src/compat/*' | sort)
pattern=$(printf '|%s' "${passed[@]}")
if grep -n -E "^[[:space:]]*#[[:space:]]*include[[:space:]]*[<\"](${pattern:1})[>\"]" "${sources[@]}"; then
  echo "portability-gate: a portable file includes a Linux-only header" >&2
  exit 1
fi

cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DOSTREL_PLATFORM=posix \
  -DCMAKE_CXX_COMPILER=clang++ \
  "-DCMAKE_CXX_FLAGS=-stdlib=libc++ -U_GNU_SOURCE -D_POSIX_C_SOURCE=200809L -isystem $poison -include $shim" \
  -DCMAKE_MODULE_LINKER_FLAGS=-stdlib=libc++ -DCMAKE_EXE_LINKER_FLAGS=-stdlib=libc++ \
  -DNODE_API_HEADERS_DIR="$(node -p "require('node-api-headers').include_dir")"
cmake --build "$dir" --parallel "$(nproc)" --target ostrel_core ostrel_git
echo "portability-gate: core and addon compile with libc++, _POSIX_C_SOURCE=200809L and no Linux-only header"
