'use strict';
// What git starts goes with git: a host that leaves by process.exit() leaves neither its
// gits nor the processes they started.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const {
  needs,
  tempDir,
  lingeringGit,
  exitWithReadsRunning,
  readLines,
  killAfter,
  processDead,
  describeProcess,
  waitFor,
} = require('./fixtures.js');

describe('process tree', needs('descendantListing'), () => {
  it('process.exit() with 8 reads running leaves no git and nothing a git started', async (t) => {
    const pids = path.join(tempDir(t), 'pids');
    const bin = lingeringGit(t, pids);
    killAfter(t, () => readLines(pids).map(Number));
    const { code, stderr } = await exitWithReadsRunning({ dir: tempDir(t), bin, pids, reads: 8, count: 24 });
    assert.equal(code, 0, stderr);
    const started = readLines(pids).map(Number);
    assert.equal(started.length, 24);
    assert.ok(await waitFor(() => started.every(processDead), { timeout: 2000 }), `left running:\n${started.filter((pid) => !processDead(pid)).map(describeProcess).join('\n')}`);
  });
});
