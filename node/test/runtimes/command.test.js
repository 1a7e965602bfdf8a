'use strict';
// The ostrel-git command run by this runtime: its listing, its JSON lines and exit status,
// and --watch until a signal ends it.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const { root, tempDir, gitEnv, makeRepo, runCommand, hostNeeds } = require('../fixtures.js');

const command = path.join(root, 'bin', 'ostrel-git.js');

function cleanAndDirty(t) {
  const base = tempDir(t);
  const env = { ...process.env, ...gitEnv(base) };
  const clean = makeRepo(path.join(base, 'clean'), env, { 'a.txt': 'a\n' });
  const dirty = makeRepo(path.join(base, 'dirty'), env, { 'a.txt': 'a\n' });
  fs.writeFileSync(path.join(dirty, 'a.txt'), 'edited\n');
  fs.writeFileSync(path.join(dirty, 'new.txt'), '');
  return { base, env, clean, dirty };
}

describe('command', () => {
  it('lists each directory with its branch and dirty count, exit status 0', async (t) => {
    const { env, clean, dirty } = cleanAndDirty(t);
    const { code, stdout, stderr } = await runCommand(process.execPath, [command, clean, dirty], { env });
    assert.equal(code, 0, stderr);
    const lines = stdout.trim().split('\n').map((line) => line.split(/\s+/));
    assert.deepEqual(lines.map(([branch, , count, directory]) => [branch, count, directory]), [
      ['main', '0', clean],
      ['main', '2', dirty],
    ]);
  });

  it('--json gives one line per directory; a failed read makes the status 1', async (t) => {
    const { base, env, dirty } = cleanAndDirty(t);
    const { code, stdout } = await runCommand(process.execPath, [command, '--json', dirty, base], { env });
    assert.equal(code, 1);
    const [first, second] = stdout.trim().split('\n').map((line) => JSON.parse(line));
    assert.deepEqual(first.state.paths, ['a.txt', 'new.txt']);
    assert.equal(second.directory, base);
    assert.equal(second.error.kind, 'failed');
  });

  it('--watch prints again on a change and ends with status 0 on SIGTERM', hostNeeds('laterSignalListener', { timeout: 60000 }), async (t) => {
    const { env, dirty } = cleanAndDirty(t);
    const child = spawn(process.execPath, [command, '--watch', dirty], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    t.after(() => child.kill('SIGKILL'));
    let stdout = '';
    let stderr = '';
    const lines = [];
    const waiters = [];
    child.stderr.on('data', (chunk) => (stderr += chunk));
    child.stdout.on('data', (chunk) => {
      stdout += chunk;
      const complete = stdout.split('\n').slice(0, -1);
      while (lines.length < complete.length) lines.push(complete[lines.length]);
      for (const waiter of waiters.splice(0)) waiter();
    });
    const line = async (n) => {
      while (lines.length < n) await new Promise((resolve) => waiters.push(resolve));
      return lines[n - 1].split(/\s+/)[2];
    };
    const exited = new Promise((resolve) => child.on('close', (code, signal) => resolve({ code, signal })));

    assert.equal(await line(1), '2');
    fs.rmSync(path.join(dirty, 'new.txt'));
    assert.equal(await line(2), '1');
    child.kill('SIGTERM');
    assert.deepEqual(await exited, { code: 0, signal: null }, stderr);
  });
});
