#!/usr/bin/env node
'use strict';
// Reads real repositories through one build of the package, with whatever Node.js runs this
// script: the check that a prebuilt binary works on a given Node.js, machine or system.
//
//   node scripts/smoke-read.js PACKAGE_DIR|ADDON.node
//
// Every read starts git. Prints one line per check and a closing "N passed, N failed".
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Worker } = require('node:worker_threads');

const target = path.resolve(process.argv[2] ?? path.join(__dirname, '..'));
const { readWorktreeState } = require(target);

const work = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'ostrel-smoke-')));
const env = {
  PATH: process.env.PATH,
  HOME: work,
  GIT_CONFIG_NOSYSTEM: '1',
  GIT_AUTHOR_NAME: 'Smoke',
  GIT_AUTHOR_EMAIL: 'smoke@example.com',
  GIT_COMMITTER_NAME: 'Smoke',
  GIT_COMMITTER_EMAIL: 'smoke@example.com',
};
const git = (cwd, ...args) =>
  execFileSync('git', args, { cwd, env, stdio: ['ignore', 'pipe', 'pipe'], encoding: 'utf8' });

// A repository with one commit, then a change, a staged file, an untracked file and a removal.
const repo = path.join(work, 'repo');
fs.mkdirSync(repo);
git(repo, 'init', '-q', '-b', 'main');
for (const name of ['a.txt', 'b.txt', 'c.txt']) fs.writeFileSync(path.join(repo, name), `${name}\n`);
git(repo, 'add', '-A');
git(repo, 'commit', '-q', '-m', 'initial');
const head = git(repo, 'rev-parse', 'HEAD').trim();
fs.appendFileSync(path.join(repo, 'a.txt'), 'changed\n');
fs.writeFileSync(path.join(repo, 'staged.txt'), 'new\n');
git(repo, 'add', 'staged.txt');
fs.writeFileSync(path.join(repo, 'untracked.txt'), 'new\n');
fs.rmSync(path.join(repo, 'c.txt'));
const unborn = path.join(work, 'unborn');
fs.mkdirSync(unborn);
git(unborn, 'init', '-q', '-b', 'trunk');

const expected = { dirtyCount: 4, head, branch: 'main', paths: ['a.txt', 'c.txt', 'staged.txt', 'untracked.txt'] };

function assertDirty(result) {
  assert.equal(result.error, undefined, JSON.stringify(result.error));
  const { statusFingerprint, paths, ...rest } = result.state;
  assert.match(statusFingerprint, /^[0-9a-f]{64}$/);
  assert.deepEqual({ ...rest, paths: [...paths].sort() }, expected);
}

const checks = [
  [
    'a worktree with changes, staged, untracked and removed files',
    async () => assertDirty(await readWorktreeState(repo, env)),
  ],
  [
    'an unborn branch',
    async () => {
      const { state, error } = await readWorktreeState(unborn, env);
      assert.equal(error, undefined, JSON.stringify(error));
      assert.deepEqual(
        { ...state, statusFingerprint: undefined },
        { dirtyCount: 0, paths: [], branch: 'trunk', statusFingerprint: undefined },
      );
    },
  ],
  [
    '64 concurrent reads',
    async () => {
      const results = await Promise.all(Array.from({ length: 64 }, () => readWorktreeState(repo, env)));
      for (const result of results) assertDirty(result);
      assert.equal(new Set(results.map((result) => result.state.statusFingerprint)).size, 1);
    },
  ],
  [
    'a directory that does not exist',
    async () => {
      const { error } = await readWorktreeState(path.join(work, 'gone'), env);
      assert.equal(error?.kind, 'missing_worktree', JSON.stringify(error));
    },
  ],
  [
    'a directory that is no repository',
    async () => {
      const plain = fs.mkdtempSync(path.join(work, 'plain-'));
      const { error } = await readWorktreeState(plain, { ...env, GIT_CEILING_DIRECTORIES: work });
      assert.equal(error?.kind, 'failed', JSON.stringify(error));
      assert.equal(error.exitCode, 128);
    },
  ],
  [
    'no git on the search path',
    async () => {
      const { error } = await readWorktreeState(repo, { ...env, PATH: path.join(work, 'empty-bin') });
      assert.equal(error?.kind, 'missing_git', JSON.stringify(error));
    },
  ],
  [
    'reads from a worker thread',
    async () => {
      const source = `
        const { parentPort, workerData } = require('node:worker_threads');
        require(workerData.target).readWorktreeState(workerData.repo, workerData.env).then((r) => parentPort.postMessage(r));
      `;
      const worker = new Worker(source, { eval: true, workerData: { target, repo, env } });
      const result = await new Promise((resolve, reject) => {
        worker.once('message', resolve);
        worker.once('error', reject);
      });
      await worker.terminate();
      assertDirty(result);
    },
  ],
];

(async () => {
  let passed = 0;
  let failed = 0;
  for (const [name, check] of checks) {
    try {
      await check();
      passed++;
      console.log(`ok - ${name}`);
    } catch (error) {
      failed++;
      console.log(
        `not ok - ${name}\n  ${String(error.stack ?? error)
          .split('\n')
          .join('\n  ')}`,
      );
    }
  }
  fs.rmSync(work, { recursive: true, force: true });
  console.log(`# Node.js ${process.version}, ${process.platform}-${process.arch}, ${target}`);
  console.log(`smoke: ${passed} passed, ${failed} failed`);
  process.exitCode = failed === 0 ? 0 : 1;
})();
