'use strict';
// What the promise resolves with: the state of real repositories, and each error kind as
// the result object shows it.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const { modulePath, tempDir, gitEnv, git, makeRepo, fakeGit, killAfter, processState, readLines } = require('./fixtures.js');

const { readWorktreeState } = require(modulePath);

const FINGERPRINT = /^[0-9a-f]{64}$/;
const OBJECT_ID = /^[0-9a-f]{40}$/;

describe('state of a repository', () => {
  it('is clean on a named branch', async (t) => {
    const home = tempDir(t);
    const env = gitEnv(home);
    const repo = makeRepo(path.join(home, 'repo'), env, { 'a.txt': 'a\n' });
    const result = await readWorktreeState(repo, env);
    assert.deepEqual(Object.keys(result), ['state']);
    assert.deepEqual(JSON.parse(JSON.stringify(result)), { state: result.state });
    const { state } = result;
    assert.deepEqual(Object.keys(state), ['dirtyCount', 'statusFingerprint', 'paths', 'head', 'branch']);
    assert.equal(state.dirtyCount, 0);
    assert.deepEqual(state.paths, []);
    assert.match(state.statusFingerprint, FINGERPRINT);
    assert.equal(state.head, git(repo, env, 'rev-parse', 'HEAD').trim());
    assert.equal(state.branch, 'main');
    assert.equal('error' in result, false);
  });

  it('counts and lists dirty paths, in fresh objects for every call', async (t) => {
    const home = tempDir(t);
    const env = gitEnv(home);
    const repo = makeRepo(path.join(home, 'repo'), env, { 'tracked.txt': 'a\n' });
    fs.writeFileSync(path.join(repo, 'tracked.txt'), 'changed\n');
    fs.writeFileSync(path.join(repo, 'nëw file.txt'), 'new\n');
    const [first, second] = await Promise.all([readWorktreeState(repo, env), readWorktreeState(repo, env)]);
    assert.equal(first.state.dirtyCount, 2);
    assert.deepEqual([...first.state.paths].sort(), ['nëw file.txt', 'tracked.txt']);
    assert.deepEqual(second, first);
    assert.notEqual(second.state, first.state);
    assert.notEqual(second.state.paths, first.state.paths);
  });

  it('has no head on an unborn branch', async (t) => {
    const home = tempDir(t);
    const env = gitEnv(home);
    const repo = makeRepo(path.join(home, 'repo'), env);
    const { state } = await readWorktreeState(repo, env);
    assert.deepEqual(Object.keys(state), ['dirtyCount', 'statusFingerprint', 'paths', 'branch']);
    assert.equal(state.branch, 'main');
  });

  it('has no branch on a detached HEAD', async (t) => {
    const home = tempDir(t);
    const env = gitEnv(home);
    const repo = makeRepo(path.join(home, 'repo'), env, { 'a.txt': 'a\n' });
    git(repo, env, 'checkout', '-q', '--detach');
    const { state } = await readWorktreeState(repo, env);
    assert.deepEqual(Object.keys(state), ['dirtyCount', 'statusFingerprint', 'paths', 'head']);
    assert.match(state.head, OBJECT_ID);
  });
});

describe('error results', () => {
  // Each case gives the directory and environment of the read; `error` is the whole error
  // object, keys in order.
  const cases = [
    {
      name: 'a directory that does not exist is missing_worktree',
      setup: (t) => {
        const dir = path.join(tempDir(t), 'gone');
        return { dir, env: gitEnv(dir) };
      },
      error: (dir) => ({ kind: 'missing_worktree', message: `working directory no longer exists: ${dir}`, stderr: '' }),
    },
    {
      name: 'a regular file is missing_worktree',
      setup: (t) => {
        const dir = path.join(tempDir(t), 'file');
        fs.writeFileSync(dir, '');
        return { dir, env: gitEnv(dir) };
      },
      error: (dir) => ({ kind: 'missing_worktree', message: `working directory no longer exists: ${dir}`, stderr: '' }),
    },
    {
      name: 'no git on PATH is missing_git',
      setup: (t) => {
        const dir = tempDir(t);
        return { dir, env: gitEnv(dir, { PATH: tempDir(t) }) };
      },
      error: () => ({ kind: 'missing_git', message: 'git executable not found in PATH', stderr: '' }),
    },
    {
      name: 'a git that cannot be executed is io',
      setup: (t) => {
        const bin = tempDir(t);
        fs.writeFileSync(path.join(bin, 'git'), '#!/bin/sh\n', { mode: 0o644 });
        return { dir: tempDir(t), env: gitEnv(bin, { PATH: bin }) };
      },
      error: () => ({ kind: 'io', message: /^could not start git: .+ \(os error 13\)$/, stderr: '' }),
    },
    {
      name: 'a NUL character in the directory is io',
      setup: (t) => ({ dir: `${tempDir(t)}\0x`, env: gitEnv(tempDir(t)) }),
      error: () => ({ kind: 'io', message: 'could not start git: nul byte found in provided data', stderr: '' }),
    },
    {
      // The temporary directory is not inside any repository.
      name: 'a directory outside any repository is failed with git\'s exit code and first line',
      setup: (t) => {
        const dir = tempDir(t);
        return { dir, env: gitEnv(dir) };
      },
      error: () => ({
        kind: 'failed',
        message: /^fatal: not a git repository/,
        stderr: /^fatal: not a git repository.*\n$/,
        exitCode: 128,
      }),
    },
    {
      name: 'a NUL character in git\'s standard error arrives in the texts',
      setup: (t) => ({ dir: tempDir(t), env: gitEnv(tempDir(t), { PATH: fakeGit(t, "printf 'bad\\000byte\\n' >&2; exit 1") }) }),
      error: () => ({ kind: 'failed', message: 'bad\0byte', stderr: 'bad\0byte\n', exitCode: 1 }),
    },
    {
      name: 'output the parser rejects is invalid_output with exit code 0',
      setup: (t) => ({ dir: tempDir(t), env: gitEnv(tempDir(t), { PATH: fakeGit(t, "printf 'bogus'; echo warn >&2") }) }),
      error: () => ({
        kind: 'invalid_output',
        message: 'invalid git status output: missing final NUL',
        stderr: 'warn\n',
        exitCode: 0,
      }),
    },
  ];
  for (const { name, setup, error } of cases) {
    it(name, async (t) => {
      const { dir, env } = setup(t);
      const result = await readWorktreeState(dir, env);
      assert.deepEqual(Object.keys(result), ['error']);
      const expected = error(dir);
      assert.deepEqual(Object.keys(result.error), Object.keys(expected));
      for (const [key, value] of Object.entries(expected)) {
        if (value instanceof RegExp) assert.match(result.error[key], value, key);
        else assert.equal(result.error[key], value, key);
      }
    });
  }

  it('is timeout after 30 seconds of a git that never ends, and that git is gone', async (t) => {
    const pidFile = path.join(tempDir(t), 'pid');
    const bin = fakeGit(t, `echo $$ > '${pidFile}'\necho started >&2\nexec sleep 120`);
    killAfter(t, () => readLines(pidFile).map(Number));
    const started = Date.now();
    const result = await readWorktreeState(tempDir(t), gitEnv(bin, { PATH: bin }));
    const elapsed = Date.now() - started;
    assert.deepEqual(result, { error: { kind: 'timeout', message: 'git status timed out', stderr: 'started\n' } });
    assert.ok(elapsed >= 29900 && elapsed < 40000, `took ${elapsed} ms`);
    assert.equal(processState(Number(fs.readFileSync(pidFile, 'utf8'))), undefined);
  });
});
