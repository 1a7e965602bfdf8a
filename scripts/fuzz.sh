#!/usr/bin/env bash
# Builds the libFuzzer targets (core/fuzz/*_fuzz.cpp) with clang, ASan and UBSan, and runs each
# for FUZZ_SECONDS (default 30) from a copy of its seed corpus core/fuzz/corpus/<name>/, so
# that what the run finds never lands in the repository. Any crash or report fails the run.
# Usage: scripts/fuzz.sh [TARGET]...   (every target by default), e.g. FUZZ_SECONDS=300
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
dir="$root/build-fuzz"
seconds=${FUZZ_SECONDS:-30}

run() {
  echo "+ $*" >&2
  "$@"
}

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in core/fuzz/*_fuzz.cpp; do targets+=("$(basename "$source" .cpp)"); done
fi

run env CXX="${FUZZ_CXX:-clang++}" cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DOSTREL_BUILD_FUZZ=ON -DOSTREL_BUILD_ADDON=OFF -DOSTREL_SANITIZE=address,undefined
run cmake --build "$dir" --parallel "$(nproc)" --target "${targets[@]}"

mkdir -p "$dir/artifacts"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for target in "${targets[@]}"; do
  name=${target%_fuzz}
  mkdir "$scratch/$name"
  cp -R "core/fuzz/corpus/$name/." "$scratch/$name/"
  # The full log stays in build-fuzz/; an input that fails is kept in build-fuzz/artifacts/.
  log="$dir/$target.log"
  command=("$dir/core/$target" -max_total_time="$seconds" -print_final_stats=1
    -artifact_prefix="$dir/artifacts/" "$scratch/$name")
  echo "+ ${command[*]} >$log" >&2
  if ! "${command[@]}" >"$log" 2>&1; then
    tail -n 80 "$log" >&2
    echo "fuzz: $target failed, see $log" >&2
    exit 1
  fi
  grep -E '^(INFO: seed corpus|stat::number_of_executed_units|stat::new_units_added|stat::peak_rss_mb|Done )' \
    "$log" | sed "s/^/$target: /"
done
echo "fuzz: ${targets[*]}: ${seconds} s each, no crashes"
