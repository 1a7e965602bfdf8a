#!/usr/bin/env node
'use strict';
// The package's install step: keeps the prebuilt binary when it loads on this machine, and only
// otherwise builds the addon from source. OSTREL_GIT_BUILD_FROM_SOURCE=1 always builds, and so
// does npm's older `--build-from-source` (npm_config_build_from_source=true), which npm 11 warns
// it will stop passing on. The loader prefers a source build wherever there is one, so the last
// install decides: one that keeps the prebuilt binary removes an earlier source build.
const fs = require('node:fs');
const path = require('node:path');
const { prebuiltCandidate, sourceBuildFile, BUILD_HINT } = require('../lib/load_addon.js');
const { build, onPath } = require('./build.js');

const root = path.resolve(__dirname, '..');

// What the source build needs that this machine lacks, as names a user can install.
function missingTools() {
  const missing = [];
  if (!onPath('cmake')) missing.push('cmake');
  const builder = /ninja/i.test(process.env.CMAKE_GENERATOR ?? '') ? 'ninja' : 'make';
  if (!onPath(builder)) missing.push(builder);
  const cxx = process.env.CXX?.trim().split(/\s+/)[0];
  const compilers = cxx ? [cxx] : ['c++', 'g++', 'clang++'];
  const found = compilers.some((name) => (path.isAbsolute(name) ? fs.existsSync(name) : onPath(name)));
  if (!found) missing.push(cxx ? `the C++ compiler ${cxx} (CXX)` : 'a C++20 compiler (c++, g++ or clang++)');
  return missing;
}

// Tries the shipped binary; gives null when it loads, else why not.
function prebuiltFailure() {
  const file = prebuiltCandidate(root);
  if (file === null) return `no prebuilt binary is shipped for ${process.platform}-${process.arch}`;
  try {
    require(file);
    return null;
  } catch (error) {
    if (error.code === 'MODULE_NOT_FOUND') return `the package has no ${path.relative(root, file)}`;
    return `${path.relative(root, file)}: ${error.message.split('\n')[0]}`;
  }
}

function buildFromSourceAsked() {
  const { OSTREL_GIT_BUILD_FROM_SOURCE: ours, npm_config_build_from_source: npms } = process.env;
  return [ours, npms].some((value) => /^(1|true)$/i.test(value ?? ''));
}

function main() {
  const forced = buildFromSourceAsked();
  if (!forced) {
    const failure = prebuiltFailure();
    if (failure === null) {
      const built = sourceBuildFile(root);
      if (fs.existsSync(built)) {
        console.error(`ostrel-git: the prebuilt binary loads; removing the earlier source build ${path.relative(root, built)}`);
        fs.rmSync(built);
      }
      return;
    }
    console.error(`ostrel-git: no prebuilt binary loads (${failure}); building from source`);
  }
  const missing = missingTools();
  if (missing.length > 0) {
    console.error(`ostrel-git: cannot build the addon from source: missing ${missing.join(', ')}.\n${BUILD_HINT}`);
    process.exit(1);
  }
  build();
}

main();
