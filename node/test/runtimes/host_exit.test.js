'use strict';
// A host that ends reads early, by terminating the worker that runs them or by
// process.exit(), neither crashes nor hangs, and leaves no git nor anything a git started.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const {
  needs,
  tempDir,
  lingeringGit,
  runNode,
  exitWithReadsRunning,
  assertHostOk,
  readLines,
  killAfter,
  processDead,
  describeProcess,
  waitFor,
} = require('../fixtures.js');
const { scriptFile } = require('./runtime_fixtures.js');

async function assertAllDead(pids, count) {
  const started = readLines(pids).map(Number);
  assert.equal(started.length, count);
  const left = () => started.filter((pid) => !processDead(pid));
  assert.ok(await waitFor(() => left().length === 0, { timeout: 5000 }), `left running:\n${left().map(describeProcess).join('\n')}`);
}

describe('reads ended by the host', needs('descendantListing'), () => {
  it('process.exit() with 8 reads running', async (t) => {
    const pids = path.join(tempDir(t), 'pids');
    const bin = lingeringGit(t, pids);
    killAfter(t, () => readLines(pids).map(Number));
    const { code, stderr } = await exitWithReadsRunning({ dir: tempDir(t), bin, pids, reads: 8, count: 24 });
    assert.equal(code, 0, stderr);
    await assertAllDead(pids, 24);
  });

  // The worker is the only environment that loaded the module, so its teardown ends the
  // runtime and the reads with it; the host must then end by itself.
  it('terminate() of the only worker that loaded the module, with 2 reads running', async (t) => {
    const dir = tempDir(t);
    const pids = path.join(tempDir(t), 'pids');
    const bin = lingeringGit(t, pids);
    killAfter(t, () => readLines(pids).map(Number));
    const worker = scriptFile(
      t,
      `const { readWorktreeState } = require(process.env.OSTREL_GIT_MODULE);
       for (let i = 0; i < 2; i++) readWorktreeState(${JSON.stringify(dir)}, { PATH: ${JSON.stringify(bin)} });`,
    );
    const host = `
      const fs = require('node:fs');
      const { Worker } = require('node:worker_threads');
      const worker = new Worker(${JSON.stringify(worker)});
      const poll = setInterval(async () => {
        if (!fs.existsSync(${JSON.stringify(pids)}) || fs.readFileSync(${JSON.stringify(pids)}, 'utf8').split('\\n').length <= 6) return;
        clearInterval(poll);
        await worker.terminate();
        console.log('host: ok');
      }, 10);
    `;
    assertHostOk(await runNode(host, { timeout: 30000 }));
    await assertAllDead(pids, 6);
  });
});
