#!/usr/bin/env bash
# Runs the runtime suite (node/test/runtimes/) under each supported runtime: Node.js, and the
# pinned Bun and Deno of tools/ (installed on first use by scripts/tools.sh). Reads there are
# compared with Node.js's own. A runtime that fails does not stop the others; the last line
# names those that failed.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/tools.sh
source scripts/tools.sh

# The addon, and the capability probe and empty addon the tests ask, configured as npm test
# configures build/.
headers=$(node -p "require('node-api-headers').include_dir")
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release "-DNODE_API_HEADERS_DIR=$headers" -DOSTREL_BUILD_TESTS=ON >/dev/null
cmake --build build --target ostrel_git ostrel_capabilities ostrel_empty_addon --parallel 4 >/dev/null

OSTREL_GIT_REFERENCE_NODE=$(command -v node)
export OSTREL_GIT_REFERENCE_NODE
files=(node/test/runtimes/*.test.js)

failed=()
passed=()
run() {
  local name=$1
  shift
  echo "test-runtimes: $name ($("$1" --version | head -n 1))"
  if "$@"; then passed+=("$name"); else failed+=("$name"); fi
}
run node node --test "${files[@]}"
# Bun's runner gives each test 5 s unless told; the wide tree's read takes longer.
run bun "$BUN" test --timeout 120000 "${files[@]/#/./}"
# Deno would type-check the files against @types/node, which is not installed.
run deno "$DENO" test --allow-all --no-check "${files[@]}"

if [ "${#failed[@]}" -gt 0 ]; then
  echo "test-runtimes: FAILED: ${failed[*]}; passed: ${passed[*]:-none}"
  exit 1
fi
echo "test-runtimes: passed (${passed[*]})"
