'use strict';
// Calls over time: a pending call keeps its process alive, leaving the process ends its
// gits, and many calls at once all settle without more than eight gits running together.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const { modulePath, tempDir, fakeGit, runNode, exitWithReadsRunning, readLines, killAfter, processState, waitFor, UNBORN_STATUS } = require('./fixtures.js');

const { readWorktreeState } = require(modulePath);

describe('call lifecycle', () => {
  it('a pending call keeps a script with nothing else to do alive until it settles', async (t) => {
    const bin = fakeGit(t, 'sleep 1\necho late >&2\nexit 3');
    const source = `
      const { readWorktreeState } = require(process.env.OSTREL_GIT_MODULE);
      const started = Date.now();
      readWorktreeState(${JSON.stringify(tempDir(t))}, { PATH: ${JSON.stringify(bin)} })
        .then((result) => console.log(JSON.stringify({ result, elapsed: Date.now() - started })));
    `;
    const { code, stdout, stderr } = await runNode(source);
    assert.equal(code, 0, stderr);
    const { result, elapsed } = JSON.parse(stdout);
    assert.deepEqual(result, { error: { kind: 'failed', message: 'late', stderr: 'late\n', exitCode: 3 } });
    assert.ok(elapsed >= 900, `settled after ${elapsed} ms`);
  });

  it('process.exit() with reads running kills their gits', async (t) => {
    const pids = path.join(tempDir(t), 'pids');
    const bin = fakeGit(t, `echo $$ >> '${pids}'\nexec sleep 30`);
    killAfter(t, () => readLines(pids).map(Number));
    const { code, stderr } = await exitWithReadsRunning({ dir: tempDir(t), bin, pids, reads: 4, count: 4 });
    assert.equal(code, 0, stderr);
    const started = readLines(pids);
    assert.equal(started.length, 4);
    assert.ok(await waitFor(() => started.every((pid) => processState(pid) === undefined), { timeout: 2000 }), 'a git outlived the process');
  });

  it('1000 calls at once all resolve, with at most eight gits running at a time', async (t) => {
    // Appends are atomic, so the log's order is an order in which the runs really began and
    // ended: the number of runs open at any line is a lower bound of those running together.
    const log = path.join(tempDir(t), 'log');
    const bin = fakeGit(t, `echo + >> '${log}'\nsleep 0.02\necho - >> '${log}'\n${UNBORN_STATUS}`);
    const dir = tempDir(t);
    const results = await Promise.all(Array.from({ length: 1000 }, () => readWorktreeState(dir, { PATH: bin })));
    for (const result of results) assert.deepEqual(Object.keys(result), ['state'], JSON.stringify(result));

    let running = 0;
    let most = 0;
    const lines = readLines(log);
    for (const line of lines) {
      running += line === '+' ? 1 : -1;
      most = Math.max(most, running);
    }
    assert.equal(lines.length, 2000);
    assert.ok(most <= 8, `${most} ran at once`);
    assert.ok(most >= 2, 'the reads never overlapped');
  });
});
