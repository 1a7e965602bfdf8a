#!/usr/bin/env node
'use strict';
// Builds the binaries the package ships, each with libstdc++ linked in and glibc needs held at
// 2.28 (OSTREL_PORTABLE): linux-x64 natively, linux-arm64 with Debian's g++-aarch64-linux-gnu.
// Fails when a binary misses that floor (scripts/check-abi.js). Run by `npm pack` before packing
// and, with --clean, after it.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { build, root } = require('./build.js');
const { fetchHeadersIfMissing } = require('./fetch-headers.js');
const { prebuildFile } = require('../lib/load_addon.js');
const { readElf, checkElf, newestGlibc } = require('./check-abi.js');

// A cross toolchain file per target that is not this machine's; `machine` as readelf names it.
const targets = [
  { name: 'linux-x64', machine: 'Advanced Micro Devices X86-64', toolchain: null },
  { name: 'linux-arm64', machine: 'AArch64', toolchain: 'cmake/aarch64-linux-gnu.cmake' },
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

fetchHeadersIfMissing();
for (const { name, machine, toolchain } of targets) {
  const buildDir = `build-prebuild-${name}`;
  const configureArgs = ['-DOSTREL_PORTABLE=ON'];
  if (toolchain) configureArgs.push(`-DCMAKE_TOOLCHAIN_FILE=${path.join(root, toolchain)}`);
  console.error(`ostrel-git: building ${name}`);
  build({ buildDir, configureArgs });
  const built = path.join(root, buildDir, 'ostrel_git.node');
  // A binary above the floor would install fine and fail to load on the users' older systems.
  const elf = readElf(built);
  const problems = checkElf(elf, { expectedMachine: machine });
  if (problems.length > 0) {
    console.error(`ostrel-git: the ${name} binary would not load on glibc 2.28 systems:\n  ${problems.join('\n  ')}`);
    process.exit(1);
  }
  const file = prebuildFile(root, name);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.copyFileSync(built, file);
  console.error(
    `ostrel-git: ${path.relative(root, file)}, ${fs.statSync(file).size} bytes, newest GLIBC_${newestGlibc(elf)}`,
  );
}
