#!/usr/bin/env bash
# Runs short JavaScript sessions of the addon's main paths under valgrind memcheck:
# node/test/fixtures/valgrind-smoke.js, and valgrind-workers.js where only workers load it.
# Fails on any memory error (invalid read or write, use of uninitialised memory, bad free) and
# on any definite leak whose stack passes through the addon; what Node.js and V8 leave behind
# at exit is theirs.
# Usage: scripts/valgrind.sh [ADDON]   (default: build/ostrel_git.node, as npm install builds it)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
addon=$(realpath "${1:-build/ostrel_git.node}")
dir="$root/build-valgrind"

run() {
  echo "+ $*" >&2
  "$@"
}

[ -f "$addon" ] || { echo "valgrind: no $addon; build it first (npm install)" >&2; exit 1; }
mkdir -p "$dir"
run cc -O2 -Wall -Wextra -Werror -DPIDFD_HELPER -o "$dir/pidfd-helper" scripts/valgrind-pidfd.c
run cc -O2 -Wall -Wextra -Werror -shared -fPIC -o "$dir/pidfd.so" scripts/valgrind-pidfd.c -ldl -pthread

scratch=$(mktemp -d)
socket="$scratch/pidfd"
"$dir/pidfd-helper" "$socket" &
helper=$!
trap 'kill "$helper" 2>/dev/null; rm -rf "$scratch"' EXIT
for _ in $(seq 50); do [ -S "$socket" ] && break; sleep 0.1; done

# Runs one smoke script under memcheck, with its log in $dir/NAME.log.
memcheck() {
  local script=$1 log="$dir/$(basename "$1" .js).log"
  # Forked children that have not yet executed git are node too; their output is left out.
  run env LD_PRELOAD="$dir/pidfd.so" OSTREL_PIDFD_SOCKET="$socket" \
    valgrind --tool=memcheck --trace-children=no --child-silent-after-fork=yes \
    --error-exitcode=1 --errors-for-leak-kinds=none --leak-check=full --show-leak-kinds=definite \
    --keep-debuginfo=yes --num-callers=50 --log-file="$log" \
    node "$script" "$addon" || {
    cat "$log" >&2
    echo "valgrind: memory errors or a failed run, see $log" >&2
    exit 1
  }

  # A leak record runs from its "definitely lost" line to the next empty line.
  local ours
  ours=$(awk '/definitely lost in loss record/ { record = ""; inside = 1 }
    inside { record = record $0 "\n" }
    inside && /^==[0-9]+== *$/ { if (record ~ /ostrel/) printf "%s", record; inside = 0 }' "$log")
  if [ -n "$ours" ]; then
    echo "$ours" >&2
    echo "valgrind: the addon leaks, see $log" >&2
    exit 1
  fi
  grep -E 'ERROR SUMMARY|definitely lost:' "$log"
}

memcheck node/test/fixtures/valgrind-smoke.js
# Loaded only by workers: the engine releases the addon's strings after its last environment.
memcheck node/test/fixtures/valgrind-workers.js
echo "valgrind: no memory errors, no definite leaks in the addon"
