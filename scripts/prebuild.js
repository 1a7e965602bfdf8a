#!/usr/bin/env node
'use strict';
// Builds the binaries the package ships for the system it runs on. On linux-x64: linux-x64
// natively and linux-arm64 with Debian's g++-aarch64-linux-gnu, each with libstdc++ linked in and
// glibc needs held at 2.28 (OSTREL_PORTABLE), failing when a binary misses that floor
// (scripts/check-abi.js). On macOS: darwin-x64 and darwin-arm64, both with Apple's compiler,
// which builds for either processor. Run by `npm pack` before packing and, with --clean, after it.
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { build, root } = require('./build.js');
const { fetchHeadersIfMissing } = require('./fetch-headers.js');
const { prebuildFile } = require('../lib/load_addon.js');
const { readElf, checkElf, newestGlibc } = require('./check-abi.js');

// Per build system, the targets it builds: `machine` as readelf names it, `cpu` as a Mach-O
// header gives it.
const TARGETS = {
  linux: [
    { name: 'linux-x64', machine: 'Advanced Micro Devices X86-64', configure: [] },
    {
      name: 'linux-arm64',
      machine: 'AArch64',
      configure: [`-DCMAKE_TOOLCHAIN_FILE=${path.join(root, 'cmake/aarch64-linux-gnu.cmake')}`],
    },
  ],
  darwin: [
    { name: 'darwin-x64', cpu: 0x01000007, configure: ['-DCMAKE_OSX_ARCHITECTURES=x86_64'] },
    { name: 'darwin-arm64', cpu: 0x0100000c, configure: ['-DCMAKE_OSX_ARCHITECTURES=arm64'] },
  ],
};

// What is wrong with a built binary, as lines; `describe` says what is right.
const CHECKS = {
  linux({ machine }, file) {
    const elf = readElf(file);
    const problems = checkElf(elf, { expectedMachine: machine });
    return { problems, describe: () => `newest GLIBC_${newestGlibc(elf)}` };
  },
  darwin({ cpu }, file) {
    const problems = [];
    const cpuType = machOCpuType(fs.readFileSync(file).subarray(0, 8));
    if (cpuType !== cpu) problems.push(`Mach-O CPU type 0x${cpuType?.toString(16)}, not 0x${cpu.toString(16)}`);
    // The defined external symbols (nm of Apple's tools): the module entry alone.
    const exported = execFileSync('nm', ['-g', '-U', '-j', file], { encoding: 'utf8' }).split('\n').filter(Boolean);
    if (exported.join() !== '_napi_register_module_v1') problems.push(`exports ${exported.join(', ')}`);
    return { problems, describe: () => 'Mach-O 64-bit, exports _napi_register_module_v1 only' };
  },
};

// The CPU type of a thin 64-bit Mach-O file, or null for anything else.
function machOCpuType(header) {
  if (header.length < 8 || header.readUInt32LE(0) !== 0xfeedfacf) return null;
  return header.readUInt32LE(4);
}

function main() {
  if (process.argv.includes('--clean')) {
    // A binary left here would be loaded in place of the source build under test.
    fs.rmSync(path.join(root, 'prebuilds'), { recursive: true, force: true });
    return;
  }
  const system = os.platform();
  if (!(system === 'linux' && os.arch() === 'x64') && system !== 'darwin') {
    console.error('ostrel-git: the package binaries are built on linux-x64 and on macOS');
    process.exit(1);
  }
  fetchHeadersIfMissing();
  for (const target of TARGETS[system]) {
    const buildDir = `build-prebuild-${target.name}`;
    const configureArgs = [...(system === 'linux' ? ['-DOSTREL_PORTABLE=ON'] : []), ...target.configure];
    console.error(`ostrel-git: building ${target.name}`);
    build({ buildDir, configureArgs });
    const built = path.join(root, buildDir, 'ostrel_git.node');
    // A binary that misses its floor would install fine and fail to load on the users' systems.
    const { problems, describe } = CHECKS[system](target, built);
    if (problems.length > 0) {
      console.error(`ostrel-git: the ${target.name} binary would not load where it should:\n  ${problems.join('\n  ')}`);
      process.exit(1);
    }
    const file = prebuildFile(root, target.name);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.copyFileSync(built, file);
    console.error(`ostrel-git: ${path.relative(root, file)}, ${fs.statSync(file).size} bytes, ${describe()}`);
  }
}

module.exports = { TARGETS, machOCpuType };

if (require.main === module) main();
