'use strict';
// The ostrel-git command run by this runtime: its listing, its JSON lines and exit status,
// and --watch until a signal ends it.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const { root, tempDir, gitEnv, makeRepo, runCommand, startCommand, waitFor, hostNeeds } = require('../fixtures.js');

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
    const { child, output, exited } = startCommand(['--watch', dirty], env);
    t.after(() => child.kill('SIGKILL'));
    // The dirty count of each line printed so far.
    const counts = () => output.stdout.split('\n').slice(0, -1).map((line) => line.split(/\s+/)[2]);

    assert.ok(await waitFor(() => counts().length >= 1, { timeout: 30000 }), output.stderr);
    assert.equal(counts()[0], '2');
    fs.rmSync(path.join(dirty, 'new.txt'));
    assert.ok(await waitFor(() => counts().length >= 2, { timeout: 30000 }), output.stderr);
    assert.equal(counts()[1], '1');
    child.kill('SIGTERM');
    assert.deepEqual(await exited, { code: 0, signal: null }, output.stderr);
  });
});
