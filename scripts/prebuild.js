#!/usr/bin/env node
'use strict';
// Builds the binaries the package ships, each with libstdc++ linked in and glibc needs held at
// 2.28 (OSTREL_PORTABLE): linux-x64 natively, linux-arm64 with Debian's g++-aarch64-linux-gnu.
// Run by `npm pack` before packing and, with --clean, after it.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { build, root } = require('./build.js');
const { prebuildFile } = require('../lib/load_addon.js');

// A cross toolchain file per target that is not this machine's.
const targets = [
  { name: 'linux-x64', toolchain: null },
  { name: 'linux-arm64', toolchain: 'cmake/aarch64-linux-gnu.cmake' },
];

if (process.argv.includes('--clean')) {
  // A binary left here would be loaded in place of the source build under test.
  fs.rmSync(path.join(root, 'prebuilds'), { recursive: true, force: true });
  process.exit(0);
}

if (os.platform() !== 'linux' || os.arch() !== 'x64') {
  console.error('ostrel-git: the package binaries are built on linux-x64');
  process.exit(1);
}

for (const { name, toolchain } of targets) {
  const buildDir = `build-prebuild-${name}`;
  const configureArgs = ['-DOSTREL_PORTABLE=ON'];
  if (toolchain) configureArgs.push(`-DCMAKE_TOOLCHAIN_FILE=${path.join(root, toolchain)}`);
  console.error(`ostrel-git: building ${name}`);
  build({ buildDir, configureArgs });
  const file = prebuildFile(root, name);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.copyFileSync(path.join(root, buildDir, 'ostrel_git.node'), file);
  console.error(`ostrel-git: ${path.relative(root, file)}, ${fs.statSync(file).size} bytes`);
}
