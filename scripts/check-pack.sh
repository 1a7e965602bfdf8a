#!/usr/bin/env bash
# Packs the module as npm would publish it (which builds the prebuilt binaries), checks that the
# tarball holds only what a user needs, then installs it into an empty project on a PATH that has
# only node, npm, git and sh, so the prebuilt binary has to serve, and uses it.
#
#   scripts/check-pack.sh [PACKAGE_DIR]        the whole check (default: this repository)
#   scripts/check-pack.sh --check-list FILE    only the content check, on a list of packed paths
#
# PACK_OUT=DIR keeps the tarball in DIR. The package is packed from a copy under
# PACKAGE_DIR/build-pack/, so that the binaries `npm pack` puts in prebuilds/ never sit beside the
# source build that the tests load; the copy keeps its build folders between runs.
set -euo pipefail

# Paths that must never ship: tests, benchmarks, fuzzing, build output and our own tooling.
forbidden='(^|/)(test|tests|bench|benchmarks?|fuzz|build|build-[^/]*|node_modules|CMakeFiles)/'
forbidden+='|\.test\.[cm]?[jt]s$|_(test|bench|fuzz)\.(cpp|h)$'
forbidden+='|\.(node|o|a|so|dylib|tgz)$|(^|/)CMakeCache\.txt$'
forbidden+='|^\.ci/|^\.github/|^scripts/(test\.js|check-pack\.sh)$'
# The shipped binaries are the only .node files allowed (macOS ones from a build on a Mac).
prebuilt='^prebuilds/(linux-(x64|arm64)/ostrel-git\.napi\.(glibc|musl)|darwin-(x64|arm64)/ostrel-git\.napi)\.node$'

required=(package.json CMakeLists.txt core/CMakeLists.txt node/CMakeLists.txt scripts/build.js scripts/install.js)
for target in linux-x64 linux-arm64; do
  for libc in glibc musl; do
    required+=("prebuilds/$target/ostrel-git.napi.$libc.node")
  done
done
max_tarball_bytes=$((2 * 1024 * 1024))

# Reads packed paths (relative to the package root), one a line; says what is wrong, if anything.
check_list() {
  local list=$1 status=0 bad name
  bad=$(grep -E -- "$forbidden" "$list" | grep -vE -- "$prebuilt" || true)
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
# Run from `npm test`, npm's own variables name this repository as the project; drop those.
unset npm_config_local_prefix npm_package_json

# The copy to pack: everything but build output, dependencies and git's own files. Times are kept,
# so the copy's build folders rebuild only what changed.
stage="$package_dir/build-pack/package"
mkdir -p "$stage"
find "$stage" -mindepth 1 -maxdepth 1 ! -name 'build-prebuild-*' -exec rm -rf {} +
tar -C "$package_dir" --exclude='./build*' --exclude=./node_modules --exclude=./tools/node_modules \
  --exclude=./prebuilds --exclude=./.git --exclude='*.tgz' --exclude=./bench/.cache -cf - . | tar -C "$stage" -xf -
ln -s "$package_dir/node_modules" "$stage/node_modules"
# The pinned tools (Zig, for the musl binaries) where they are installed, not copied: hundreds of MB.
if [ -d "$package_dir/tools/node_modules" ]; then
  ln -s "$package_dir/tools/node_modules" "$stage/tools/node_modules"
fi

echo "check-pack: packing $package_dir"
(cd "$stage" && npm pack --silent --pack-destination "$work" >/dev/null)
tarball=$(find "$work" -maxdepth 1 -name '*.tgz')
if [ -n "${PACK_OUT:-}" ]; then
  mkdir -p "$PACK_OUT"
  cp "$tarball" "$PACK_OUT/"
fi
tar -tzf "$tarball" | sed 's|^package/||' | sort >"$work/files.txt"
size=$(stat -c %s "$tarball")
echo "check-pack: $(wc -l <"$work/files.txt") files in $(basename "$tarball") ($size bytes)"
check_list "$work/files.txt"
if [ "$size" -gt "$max_tarball_bytes" ]; then
  echo "check-pack: the tarball is $size bytes, more than $max_tarball_bytes" >&2
  exit 1
fi

echo "check-pack: installing into an empty project, with no compiler, CMake or make on PATH"
mkdir "$work/bin"
for tool in node npm git sh; do
  ln -s "$(command -v "$tool")" "$work/bin/$tool"
done
# Runs a command with only those tools to be found.
bare() { PATH="$work/bin" "$@"; }
for tool in cmake make c++ g++ cc; do
  if bare command -v "$tool" >/dev/null; then
    echo "check-pack: $tool is on the bare PATH" >&2
    exit 1
  fi
done
mkdir "$work/project"
cd "$work/project"
bare npm init -y >/dev/null
bare npm install --no-audit --no-fund --loglevel=error "$tarball"
if [ -e node_modules/ostrel-git/build ]; then
  echo "check-pack: the install built the addon from source instead of using the prebuilt binary" >&2
  exit 1
fi

bare node -e "
  const { readWorktreeState } = require('ostrel-git');
  if (typeof readWorktreeState !== 'function') throw new Error('require gave no readWorktreeState');
"
bare node --input-type=module -e "
  import { readWorktreeState } from 'ostrel-git';
  if (typeof readWorktreeState !== 'function') throw new Error('import gave no readWorktreeState');
"
bare ./node_modules/.bin/ostrel-git --help >"$work/help.txt"
grep -q '^Usage: ostrel-git' "$work/help.txt"

# One real read through the installed command, with git kept away from the machine's config.
mkdir "$work/home"
export HOME="$work/home" GIT_CONFIG_NOSYSTEM=1
bare git init -q -b main "$work/repository"
line=$(bare ./node_modules/.bin/ostrel-git "$work/repository")
if [ "$line" != "main  (unborn)  0  $work/repository" ]; then
  echo "check-pack: unexpected output from the installed command: $line" >&2
  exit 1
fi
echo "check-pack: ok"
