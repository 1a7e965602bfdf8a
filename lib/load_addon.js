'use strict';
// Finds and loads the addon. Tried in order: the binary shipped for this platform, in the layout
// that prebuildify and node-gyp-build use (prebuilds/<platform>-<arch>/<name>.<tags>.node;
// "napi": any Node.js with Node-API 8, "glibc": not for musl, and no libc tag where the system
// has one libc), then the source build in build/.
const path = require('node:path');

// The file name of each platform's prebuilt binary.
const PREBUILD_NAMES = {
  linux: 'ostrel-git.napi.glibc.node',
  darwin: 'ostrel-git.napi.node',
};
// The targets a package build may carry a binary for.
const PREBUILT_TARGETS = ['linux-x64', 'linux-arm64', 'darwin-x64', 'darwin-arm64'];

const BUILD_HINT =
  'To build it from source, install CMake 3.20+, make and a C++20 compiler ' +
  '(tested with g++ 12 and clang 14), then run `npm rebuild ostrel-git`.';

// `target` is one of PREBUILT_TARGETS.
function prebuildFile(packageDir, target) {
  const platform = target.slice(0, target.indexOf('-'));
  return path.join(packageDir, 'prebuilds', target, PREBUILD_NAMES[platform]);
}

function sourceBuildFile(packageDir) {
  return path.join(packageDir, 'build', 'ostrel_git.node');
}

// The files to try on this host, in order.
function candidates(packageDir, { platform = process.platform, arch = process.arch } = {}) {
  const target = `${platform}-${arch}`;
  const prebuilt = PREBUILT_TARGETS.includes(target) ? [prebuildFile(packageDir, target)] : [];
  return [...prebuilt, sourceBuildFile(packageDir)];
}

// One line on why `file` did not load: require's own message runs on with a require stack.
function reason(file, error) {
  if (error.code === 'MODULE_NOT_FOUND' && error.message.includes(file)) return 'not there';
  return error.message.split('\n')[0];
}

// Loads the first candidate that loads. Returns its exports, or throws an Error that names each
// file tried, why it failed, and what to do.
function loadAddon(packageDir, { load = require, ...host } = {}) {
  const failures = [];
  for (const file of candidates(packageDir, host)) {
    try {
      return load(file);
    } catch (error) {
      failures.push(`  ${file}: ${reason(file, error)}`);
    }
  }
  const { platform = process.platform, arch = process.arch } = host;
  const target = `${platform}-${arch}`;
  const shipped = PREBUILT_TARGETS.includes(target)
    ? ''
    : ` No prebuilt binary is shipped for ${target} (only ${PREBUILT_TARGETS.join(', ')}).`;
  throw new Error(
    `ostrel-git: the native addon does not load on ${target}.${shipped} Tried:\n${failures.join('\n')}\n${BUILD_HINT}`,
  );
}

module.exports = { PREBUILD_NAMES, PREBUILT_TARGETS, BUILD_HINT, prebuildFile, sourceBuildFile, candidates, loadAddon };
