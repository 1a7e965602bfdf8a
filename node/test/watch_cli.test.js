'use strict';
// ostrel-git --watch: a line per directory, then one per change, until interrupted.
const { it } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { tempDir, gitEnv, makeRepo, waitFor, hostNeeds, startCommand } = require('./fixtures.js');

const lines = (text) => text.split('\n').filter(Boolean);

it('--watch --json prints each directory, then each change, and exits 0 on SIGINT', hostNeeds('laterSignalListener'), async (t) => {
  const base = tempDir(t);
  const env = { ...process.env, ...gitEnv(base) };
  const one = makeRepo(path.join(base, 'one'), env, { 'a.txt': 'a\n' });
  const two = makeRepo(path.join(base, 'two'), env, { 'b.txt': 'b\n' });
  const { child, output, exited } = startCommand(['--watch', '--json', one, two], env);
  t.after(() => child.kill('SIGKILL'));
  assert.ok(await waitFor(() => lines(output.stdout).length === 2, { timeout: 30000 }), output.stderr);
  const first = lines(output.stdout).map((line) => JSON.parse(line));
  assert.deepEqual(first.map((row) => [row.directory, row.cause, row.state.dirtyCount]).sort(), [[one, 'initial', 0], [two, 'initial', 0]]);
  fs.writeFileSync(path.join(two, 'b.txt'), 'edited\n');
  assert.ok(await waitFor(() => lines(output.stdout).length === 3, { timeout: 30000 }));
  const change = JSON.parse(lines(output.stdout)[2]);
  assert.deepEqual([change.directory, change.cause, change.source, change.state.paths], [two, 'change', 'events', ['b.txt']]);
  child.kill('SIGINT');
  assert.deepEqual(await exited, { code: 0, signal: null });
  assert.equal(output.stderr, '');
});

it('--watch --find watches what it finds, in the listing format', hostNeeds('laterSignalListener'), async (t) => {
  const base = tempDir(t);
  const env = { ...process.env, ...gitEnv(base) };
  const repo = makeRepo(path.join(base, 'tree', 'repo'), env, { 'a.txt': 'a\n' });
  const { child, output, exited } = startCommand(['--watch', '--find', path.join(base, 'tree')], env);
  t.after(() => child.kill('SIGKILL'));
  assert.ok(await waitFor(() => lines(output.stdout).length === 1, { timeout: 30000 }), output.stderr);
  assert.match(lines(output.stdout)[0], new RegExp(`^main  [0-9a-f]{7}  0  ${repo}$`));
  fs.writeFileSync(path.join(repo, 'new.txt'), 'new\n');
  assert.ok(await waitFor(() => lines(output.stdout).length === 2, { timeout: 30000 }));
  assert.match(lines(output.stdout)[1], new RegExp(`^main  [0-9a-f]{7}  1  ${repo}$`));
  child.kill('SIGTERM');
  assert.equal((await exited).code, 0);
});

it('--watch prints directories as given, and says when one does not exist or no longer exists', async (t) => {
  const base = tempDir(t);
  const env = { ...process.env, ...gitEnv(base) };
  makeRepo(path.join(base, 'one'), env, { 'a.txt': 'a\n' });
  const { child, output, exited } = startCommand(['--watch', 'one', 'gone'], env, { cwd: base });
  t.after(() => child.kill('SIGKILL'));
  assert.ok(await waitFor(() => lines(output.stdout).length === 2, { timeout: 30000 }), output.stderr);
  const first = lines(output.stdout).sort();
  assert.equal(first[0], 'gone: missing_worktree: does not exist');
  assert.match(first[1], /^main {2}[0-9a-f]{7} {2}0 {2}one$/);
  fs.rmSync(path.join(base, 'one'), { recursive: true, force: true });
  assert.ok(await waitFor(() => lines(output.stdout).length === 3, { timeout: 30000 }), output.stdout);
  assert.equal(lines(output.stdout)[2], 'one: missing_worktree: no longer exists');
  child.kill('SIGINT');
  assert.equal((await exited).code, 0);
});
