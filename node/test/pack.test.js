'use strict';
// The published package: what the tarball holds, and that it installs and works in an empty
// project with no compiler at hand. The full check builds both prebuilt binaries (about a minute
// the first time, incremental after that); set OSTREL_SKIP_PACK_TEST to leave it out.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { execFile } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const SCRIPT = path.join(__dirname, '..', '..', 'scripts', 'check-pack.sh');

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

  for (const lacking of ['core/CMakeLists.txt', 'prebuilds/linux-arm64/ostrel-git.napi.glibc.node']) {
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

it(
  'the packed module installs into an empty project without a compiler and runs',
  { skip: process.env.OSTREL_SKIP_PACK_TEST ? 'OSTREL_SKIP_PACK_TEST is set' : false, timeout: 15 * 60 * 1000 },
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
