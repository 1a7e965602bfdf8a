'use strict';
// Finds and loads the addon. Tried in order: the source build in build/, which exists only where
// the install built one (asked to, or because no shipped binary loaded), then the binary shipped
// for this platform, in the layout that prebuildify and node-gyp-build use
// (prebuilds/<platform>-<arch>/<name>.<tags>.node; "napi": any Node.js with Node-API 8; on Linux
// "glibc" or "musl", the C library it was linked against).
const fs = require('node:fs');
const path = require('node:path');

// The file name of each platform's prebuilt binaries, by C library where there is a choice.
const PREBUILD_NAMES = {
  linux: { glibc: 'ostrel-git.napi.glibc.node', musl: 'ostrel-git.napi.musl.node' },
  darwin: 'ostrel-git.napi.node',
};
// The targets a package build may carry binaries for.
const PREBUILT_TARGETS = ['linux-x64', 'linux-arm64', 'darwin-x64', 'darwin-arm64'];

const BUILD_HINT =
  'To build it from source, install CMake 3.20+, make and a C++20 compiler ' +
  '(tested with g++ 12 and clang 14), then run `OSTREL_GIT_BUILD_FROM_SOURCE=1 npm rebuild ostrel-git`.';

// `target` is one of PREBUILT_TARGETS; `libc` ('glibc' or 'musl') is asked for on Linux only.
function prebuildFile(packageDir, target, libc) {
  const platform = target.slice(0, target.indexOf('-'));
  const names = PREBUILD_NAMES[platform];
  const name = typeof names === 'string' ? names : names[libc];
  if (!name) throw new Error(`no prebuilt binary name for ${target} with ${libc}`);
  return path.join(packageDir, 'prebuilds', target, name);
}

function sourceBuildFile(packageDir) {
  return path.join(packageDir, 'build', 'ostrel_git.node');
}

// The C library this process runs on, 'glibc' or 'musl'. The libraries mapped into the process
// say so for the process itself (musl's loader may be installed beside glibc, so files on disk
// cannot); process.report is the fallback, as it gathers a whole diagnostic report to give the
// glibc version (milliseconds, where reading the map takes a fraction of one).
function linuxLibc({
  readMaps = () => fs.readFileSync('/proc/self/maps', 'utf8'),
  report = () => process.report.getReport(),
} = {}) {
  let maps = '';
  try {
    maps = readMaps();
  } catch {
    // No /proc: ask the report.
  }
  if (/\/(ld-musl|libc\.musl)-[^/\s]+\.so\.1$/m.test(maps)) return 'musl';
  if (/\/(libc\.so\.6|ld-linux-[^/\s]+\.so\.\d+)$/m.test(maps)) return 'glibc';
  try {
    return report().header.glibcVersionRuntime ? 'glibc' : 'musl';
  } catch {
    // Deno refuses both without --allow-all (/proc) and --allow-sys (the report), and is
    // released for glibc alone.
    return 'glibc';
  }
}

// The shipped binary for this host, or null where none is shipped. `host` may give platform,
// arch and libc; what it leaves out is this process's.
function prebuiltCandidate(packageDir, { platform = process.platform, arch = process.arch, libc } = {}) {
  const target = `${platform}-${arch}`;
  if (!PREBUILT_TARGETS.includes(target)) return null;
  return prebuildFile(packageDir, target, platform === 'linux' ? (libc ?? linuxLibc()) : undefined);
}

// The files to try on this host, in order. The prebuilt one is worked out only once the source
// build has failed to load: where a source build exists, the C library need not be asked.
function* candidateFiles(packageDir, host) {
  yield sourceBuildFile(packageDir);
  const prebuilt = prebuiltCandidate(packageDir, host);
  if (prebuilt) yield prebuilt;
}

function candidates(packageDir, host = {}) {
  return [...candidateFiles(packageDir, host)];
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
  for (const file of candidateFiles(packageDir, host)) {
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

module.exports = {
  PREBUILD_NAMES,
  PREBUILT_TARGETS,
  BUILD_HINT,
  prebuildFile,
  sourceBuildFile,
  linuxLibc,
  prebuiltCandidate,
  candidates,
  loadAddon,
};
