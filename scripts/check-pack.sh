#!/usr/bin/env bash
# Packs the module as npm would publish it, checks that the tarball holds only what a user needs,
# then installs the tarball into an empty project, which builds the addon from source, and uses it.
#
#   scripts/check-pack.sh [PACKAGE_DIR]        the whole check (default: this repository)
#   scripts/check-pack.sh --check-list FILE    only the content check, on a list of packed paths
set -euo pipefail

# Paths that must never ship: tests, benchmarks, fuzzing, build output and our own tooling.
forbidden='(^|/)(test|tests|bench|benchmarks?|fuzz|build|build-[^/]*|node_modules|CMakeFiles)/'
forbidden+='|\.test\.[cm]?[jt]s$|_(test|bench|fuzz)\.(cpp|h)$'
forbidden+='|\.(node|o|a|so|dylib|tgz)$|(^|/)CMakeCache\.txt$'
forbidden+='|^\.ci/|^\.github/|^scripts/(test\.js|check-pack\.sh)$'

required=(package.json CMakeLists.txt core/CMakeLists.txt node/CMakeLists.txt scripts/build.js)

# Reads packed paths (relative to the package root), one a line; says what is wrong, if anything.
check_list() {
  local list=$1 status=0 bad name
  bad=$(grep -E -- "$forbidden" "$list" || true)
  if [ -n "$bad" ]; then
    echo "check-pack: the package must not contain:" >&2
    sed 's/^/  /' <<<"$bad" >&2
    status=1
  fi
  for name in "${required[@]}"; do
    if ! grep -qxF -- "$name" "$list"; then
      echo "check-pack: the package lacks $name" >&2
      status=1
    fi
  done
  return "$status"
}

if [ "${1:-}" = --check-list ]; then
  check_list "$2"
  exit
fi

package_dir=$(cd "${1:-$(dirname "$0")/..}" && pwd)
# Every file that package.json points at (main, types, bin, exports) must ship too.
mapfile -t -O "${#required[@]}" required < <(node -e '
  const manifest = require(process.argv[1]);
  const leaves = (value) => (typeof value === "string" ? [value] : Object.values(value ?? {}).flatMap(leaves));
  const files = leaves([manifest.main, manifest.types, manifest.bin, manifest.exports]);
  for (const file of new Set(files)) console.log(file.replace(/^\.\//, ""));
' "$package_dir/package.json")
work=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-pack.XXXXXX")
trap 'rm -rf "$work"' EXIT

echo "check-pack: packing $package_dir"
(cd "$package_dir" && npm pack --silent --pack-destination "$work" >/dev/null)
tarball=$(find "$work" -maxdepth 1 -name '*.tgz')
tar -tzf "$tarball" | sed 's|^package/||' | sort >"$work/files.txt"
echo "check-pack: $(wc -l <"$work/files.txt") files in $(basename "$tarball") ($(du -k "$tarball" | cut -f1) KiB)"
check_list "$work/files.txt"

echo "check-pack: installing into an empty project"
# Run from `npm test`, npm's own variables name this repository as the project; drop those.
unset npm_config_local_prefix npm_package_json
mkdir "$work/project"
cd "$work/project"
npm init -y >/dev/null
npm install --no-audit --no-fund --loglevel=error "$tarball"

node -e "
  const { readWorktreeState } = require('ostrel-git');
  if (typeof readWorktreeState !== 'function') throw new Error('require gave no readWorktreeState');
"
node --input-type=module -e "
  import { readWorktreeState } from 'ostrel-git';
  if (typeof readWorktreeState !== 'function') throw new Error('import gave no readWorktreeState');
"
npx --no-install ostrel-git --help >"$work/help.txt"
grep -q '^Usage: ostrel-git' "$work/help.txt"

# One real read through the installed command, with git kept away from the machine's config.
mkdir "$work/home"
export HOME="$work/home" GIT_CONFIG_NOSYSTEM=1
git init -q -b main "$work/repository"
line=$(./node_modules/.bin/ostrel-git "$work/repository")
if [ "$line" != "main  (initial)  0  $work/repository" ]; then
  echo "check-pack: unexpected output from the installed command: $line" >&2
  exit 1
fi
echo "check-pack: ok"
