#!/usr/bin/env bash
# Runs the whole C++ and JavaScript suites against the portable POSIX back end
# (-DOSTREL_PLATFORM=posix: poll(2), posix_spawn, waitpid on a timer), built into build-posix.
# Tests that need what it lacks skip by naming the capability; the skips are listed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
dir=build-posix

node -e "require('./scripts/build.js').build({ buildDir: '$dir', configureArgs: [
  '-DOSTREL_PLATFORM=posix', '-DOSTREL_BUILD_TESTS=ON'] })"
"$root/$dir/ostrel_capabilities"

log="$root/$dir/test-posix.log"
status=0
ctest --test-dir "$root/$dir" --output-on-failure --parallel 2 2>&1 | tee "$log" || status=1
# The pack test builds the package with the default back end; it has nothing to say here.
OSTREL_GIT_TEST_ADDON="$root/$dir/ostrel_git.node" OSTREL_SKIP_PACK_TEST=1 \
  node --test node/test/*.test.js 2>&1 | tee -a "$log" || status=1

# One line per skipped test: the capability it needs, then its name.
echo "test-posix: skipped, by the capability each needs:"
{
  awk '/^\[ RUN      \] / { name = $4 } /^needs / && name { print "  C++  " $0 ": " name; name = "" }' \
    "$root/$dir/Testing/Temporary/LastTest.log"
  sed -n -E 's/^ *ok [0-9]+ - (.*) # SKIP (needs .*)$/  JS   \2: \1/p' "$log"
} | sort
exit $status
