'use strict';
// The published package: what the tarball holds, and that it installs and works in an empty
// project with no compiler at hand. The full check builds the four prebuilt binaries (a few
// minutes the first time, incremental after that), so it needs the tools packing needs, and
// skips naming any this machine lacks; set OSTREL_SKIP_PACK_TEST to leave it out.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { execFile } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { TARGETS, NEEDS, missingNeeds, missingMessage, selectTargets, thisHost } = require('../../scripts/prebuild.js');

const ROOT = path.join(__dirname, '..', '..');
const SCRIPT = path.join(ROOT, 'scripts', 'check-pack.sh');

function bash(args) {
  return new Promise((resolve) => {
    execFile('bash', [SCRIPT, ...args], { encoding: 'utf8', maxBuffer: 64 << 20 }, (error, stdout, stderr) =>
      resolve({ status: error ? error.code : 0, stdout, stderr }),
    );
  });
}

describe('package contents check', () => {
  const needed = [
    'package.json',
    'CMakeLists.txt',
    'core/CMakeLists.txt',
    'node/CMakeLists.txt',
    'scripts/build.js',
    'scripts/install.js',
    'prebuilds/linux-x64/ostrel-git.napi.glibc.node',
    'prebuilds/linux-arm64/ostrel-git.napi.glibc.node',
    'prebuilds/linux-x64/ostrel-git.napi.musl.node',
    'prebuilds/linux-arm64/ostrel-git.napi.musl.node',
  ];
  const cases = [
    {
      name: 'accepts what a user needs',
      extra: ['core/src/git/spawn.cpp', 'lib/cli/main.js', 'README.md', 'prebuilds/darwin-arm64/ostrel-git.napi.node'],
      rejected: false,
    },
    {
      name: 'rejects tests, benchmarks, fuzzing and build output',
      extra: [
        'core/test/parser_test.cpp',
        'node/test/cli.test.js',
        'bench/read_bench.cpp',
        'core/fuzz/corpus/parse_status/seed',
        'core/fuzz/parse_status_fuzz.cpp',
        'build/ostrel_git.node',
        'prebuilds/linux-x64/ostrel_git.node',
        'prebuilds/darwin-x64/ostrel-git.napi.glibc.node',
        'prebuilds/darwin-arm64/ostrel-git.napi.musl.node',
        'prebuilds/linux-x64/ostrel-git.napi.uclibc.node',
        'prebuilds/darwin-x64/ostrel_git.node',
        'build-cli/CMakeCache.txt',
        'core/src/lib/read_worktree.o',
        'scripts/test.js',
      ],
      rejected: true,
    },
  ];
  for (const { name, extra, rejected } of cases) {
    it(name, async (t) => {
      const list = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'ostrel-list-')), 'files.txt');
      t.after(() => fs.rmSync(path.dirname(list), { recursive: true, force: true }));
      fs.writeFileSync(list, [...needed, ...extra].join('\n') + '\n');
      const { status, stderr } = await bash(['--check-list', list]);
      assert.equal(status, rejected ? 1 : 0, stderr);
      // Each offending path is named, so a pattern that stops matching shows up here.
      for (const file of extra) assert.equal(stderr.includes(`  ${file}\n`), rejected, file);
    });
  }

  const lackings = [
    'core/CMakeLists.txt',
    'prebuilds/linux-arm64/ostrel-git.napi.glibc.node',
    'prebuilds/linux-arm64/ostrel-git.napi.musl.node',
  ];
  for (const lacking of lackings) {
    it(`rejects a package that lacks ${lacking}`, async (t) => {
      const list = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'ostrel-list-')), 'files.txt');
      t.after(() => fs.rmSync(path.dirname(list), { recursive: true, force: true }));
      fs.writeFileSync(list, needed.filter((file) => file !== lacking).join('\n') + '\n');
      const { status, stderr } = await bash(['--check-list', list]);
      assert.equal(status, 1);
      assert.ok(stderr.includes(`lacks ${lacking}\n`), stderr);
    });
  }
});

// Why the full check cannot run here, or false.
function packSkip() {
  if (process.env.OSTREL_SKIP_PACK_TEST) return 'OSTREL_SKIP_PACK_TEST is set';
  const targets = TARGETS[process.platform];
  if (!targets || (process.platform === 'linux' && process.arch !== 'x64')) {
    return 'needs a linux-x64 or macOS machine, where the package binaries are built';
  }
  const missing = missingNeeds(targets, thisHost());
  if (missing.length === 0) return false;
  return `needs ${missing.map(({ need }) => need.name).join(' and ')} to build every package binary`;
}

describe('what packing needs', () => {
  const linux = TARGETS.linux;
  const all = { aarch64: true, zig: true, musl: true };
  // A host that has what `has` says; ZIG and the pinned Zig as `zig` says.
  const host = (has, env = {}) => ({
    env,
    onPath: (name) => name === 'aarch64-linux-gnu-g++' && has.aarch64,
    exists: (file) => (file.endsWith('/zig') ? has.zig : file.endsWith('libc.so') && has.musl),
  });
  const cases = [
    { name: 'nothing when every tool is there', has: all, missing: [], hint: null },
    {
      name: 'the cross compiler, for the arm64 glibc binary only',
      has: { ...all, aarch64: false },
      missing: [['aarch64-linux-gnu-g++', ['linux-arm64-glibc']]],
      hint: 'OSTREL_PREBUILDS=linux-x64-glibc,linux-x64-musl,linux-arm64-musl npm pack',
    },
    {
      name: 'Zig, for both musl binaries',
      has: { ...all, zig: false },
      missing: [['Zig 0.11', ['linux-x64-musl', 'linux-arm64-musl']]],
      hint: 'OSTREL_PREBUILDS=linux-x64-glibc,linux-arm64-glibc npm pack',
    },
    {
      name: 'everything, leaving the native binary alone',
      has: { aarch64: false, zig: false, musl: false },
      missing: [
        ['aarch64-linux-gnu-g++', ['linux-arm64-glibc']],
        ['Zig 0.11', ['linux-x64-musl', 'linux-arm64-musl']],
        [NEEDS.muslLibc.name, ['linux-x64-musl', 'linux-arm64-musl']],
      ],
      hint: 'OSTREL_PREBUILDS=linux-x64-glibc npm pack',
    },
  ];
  for (const { name, has, missing, hint } of cases) {
    it(`finds missing ${name}`, () => {
      const found = missingNeeds(linux, host(has));
      assert.deepEqual(
        found.map(({ need, targets }) => [need.name, targets]),
        missing,
      );
      if (hint === null) return;
      const message = missingMessage(found, linux);
      for (const { need } of found) assert.ok(message.includes(`${need.name} (for `) && message.includes(need.install), message);
      assert.ok(message.endsWith(`To pack only what it can build: ${hint}`), message);
    });
  }

  it('takes a ZIG that exists, and only one that does', () => {
    const zigAt = (file) => ({ env: { ZIG: file }, onPath: () => true, exists: (f) => f === file || f.endsWith('libc.so') });
    assert.deepEqual(missingNeeds(linux, zigAt('/opt/zig/zig')), []);
    const none = { env: { ZIG: '/opt/zig/zig' }, onPath: () => true, exists: (f) => f.endsWith('libc.so') };
    assert.deepEqual(missingNeeds(linux, none).map(({ need }) => need.name), ['Zig 0.11']);
  });

  it('asks nothing of the tools for targets not picked', () => {
    const bare = { env: {}, onPath: () => false, exists: () => false };
    assert.deepEqual(missingNeeds(selectTargets('linux', 'linux-x64-glibc'), bare), []);
    assert.throws(
      () => selectTargets('linux', 'linux-x64-glibc,linux-riscv64'),
      /OSTREL_PREBUILDS names linux-riscv64; known here: linux-x64-glibc, /,
    );
  });

  // npm pack runs this step first: on a PATH without the cross compiler it stops before building.
  const linuxX64 =
    process.platform === 'linux' && process.arch === 'x64'
      ? {}
      : { skip: 'needs linux-x64, where packing builds the Linux binaries' };
  it('packing stops on a PATH without the cross compiler, naming it and what to install', linuxX64, async (t) => {
    const bin = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrel-bin-'));
    t.after(() => fs.rmSync(bin, { recursive: true, force: true }));
    fs.symlinkSync(process.execPath, path.join(bin, 'node'));
    const before = fs.readdirSync(ROOT).filter((name) => name.startsWith('build-prebuild-'));
    const { status, stderr } = await new Promise((resolve) => {
      execFile(
        path.join(bin, 'node'),
        [path.join(ROOT, 'scripts', 'prebuild.js')],
        { env: { PATH: bin }, encoding: 'utf8' },
        (error, _stdout, err) => resolve({ status: error ? error.code : 0, stderr: err }),
      );
    });
    assert.equal(status, 1, stderr);
    assert.match(
      stderr,
      /this machine lacks:\n {2}aarch64-linux-gnu-g\+\+ \(for linux-arm64-glibc\): apt-get install g\+\+-aarch64-linux-gnu\n/,
    );
    assert.match(stderr, /To pack only what it can build: OSTREL_PREBUILDS=linux-x64-glibc[,\w-]* npm pack/);
    assert.deepEqual(fs.readdirSync(ROOT).filter((name) => name.startsWith('build-prebuild-')), before);
  });
});

it(
  'the packed module installs into an empty project without a compiler and runs',
  { skip: packSkip(), timeout: 20 * 60 * 1000 },
  async () => {
    const { status, stdout, stderr } = await bash([]);
    assert.equal(status, 0, `${stdout}\n${stderr}`);
    assert.match(stdout, /check-pack: ok\n$/);
  },
);

// `npm pack` in a fresh clone: before building, the step installs what the build needs, and only
// that: no install script of ours (it would build the addon), no development dependency.
it('packing from a fresh clone installs the Node-API headers first, with scripts off', { timeout: 120000 }, async (t) => {
  const root = path.join(__dirname, '..', '..');
  const clone = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrel-fresh-'));
  t.after(() => fs.rmSync(clone, { recursive: true, force: true }));
  for (const file of ['package.json', 'package-lock.json', 'scripts/build.js', 'scripts/fetch-headers.js']) {
    fs.mkdirSync(path.dirname(path.join(clone, file)), { recursive: true });
    fs.copyFileSync(path.join(root, file), path.join(clone, file));
  }
  // Run from `npm test`, npm's variables name this repository as the project; keep only its path.
  const env = { PATH: process.env.PATH, HOME: os.homedir() };
  if (process.env.npm_execpath) env.npm_execpath = process.env.npm_execpath;
  const script = path.join(clone, 'scripts', 'fetch-headers.js');
  const fetch = () =>
    new Promise((resolve) => {
      execFile(process.execPath, [script], { cwd: '/', env, encoding: 'utf8' }, (error, _stdout, stderr) =>
        resolve({ status: error ? error.code : 0, stderr }),
      );
    });

  const first = await fetch();
  assert.equal(first.status, 0, first.stderr);
  assert.match(first.stderr, /node-api-headers is not installed; installing the dependencies first/);
  assert.ok(fs.existsSync(path.join(clone, 'node_modules', 'node-api-headers', 'include')), first.stderr);
  const installed = fs.readdirSync(path.join(clone, 'node_modules')).filter((name) => !name.startsWith('.'));
  assert.deepEqual(installed, ['node-api-headers']);
  assert.equal(fs.existsSync(path.join(clone, 'build')), false);
  assert.deepEqual(fs.readFileSync(path.join(clone, 'package-lock.json')), fs.readFileSync(path.join(root, 'package-lock.json')));

  const again = await fetch();
  assert.deepEqual(again, { status: 0, stderr: '' });
});
