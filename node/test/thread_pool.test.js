'use strict';
// Reads in a host whose libuv thread pool is busy: slow file systems, DNS lookups and zlib
// hold its four threads for as long as they like, and nothing of a read may wait for them.
// Each case runs in a process of its own whose pool is held by reads of FIFOs that nobody
// writes until the case is over.
const { describe, it, before } = require('node:test');
const path = require('node:path');

const { tempDir, gitEnv, untrackedRepo, runNode, assertHostOk, hostNeeds } = require('./fixtures.js');

const HOST = `
  const fs = require('node:fs');
  const path = require('node:path');
  const assert = require('node:assert/strict');
  const { Worker } = require('node:worker_threads');
  const env = JSON.parse(process.env.READ_ENV);
  const repos = JSON.parse(process.env.REPOS);
  // Four reads of FIFOs without writers: each holds a pool thread in open(2).
  const fifos = JSON.parse(process.env.FIFOS);
  const held = fifos.map((fifo) => fs.promises.readFile(fifo));
  // A host may open them a few turns later (Bun does): the case begins once they have.
  const opened = new Promise((resolve) => setTimeout(resolve, 20));
  function freePool() {
    for (const fifo of fifos) fs.closeSync(fs.openSync(fifo, 'w'));
    return Promise.all(held);
  }
  // The pool must really be held while the case runs.
  function assertPoolHeld() {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(resolve, 200);
      fs.stat('/', () => {
        clearTimeout(timer);
        reject(new Error('the thread pool was free'));
      });
    });
  }
  function withinBound(promise, what) {
    let timer;
    const bound = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(what + ' still pending after 15 s')), 15000);
    });
    return Promise.race([promise, bound]).finally(() => clearTimeout(timer));
  }
`;

function runHost(t, body, repos) {
  const dir = tempDir(t);
  const fifos = [0, 1, 2, 3].map((i) => path.join(dir, `fifo-${i}`));
  for (const fifo of fifos) require('node:child_process').execFileSync('mkfifo', [fifo]);
  const source = `${HOST}\n(async () => {\nawait opened;\ntry {\n${body}\n} finally {\nawait freePool();\n}\n})().then(() => console.log('host: ok'));`;
  return runNode(source, {
    env: { READ_ENV: JSON.stringify(gitEnv(dir)), REPOS: JSON.stringify(repos), FIFOS: JSON.stringify(fifos), UV_THREADPOOL_SIZE: '4' },
    timeout: 90000,
  });
}


describe('reads while the thread pool is held', hostNeeds('threadPool'), () => {
  const repos = {};
  before(() => {
    const dir = tempDir(null, 'ostrel-git-pool-');
    for (const count of [12, 5000, 50000]) repos[count] = untrackedRepo(path.join(dir, String(count)), count);
  });

  const cases = [
    {
      name: 'reads of 12, 5,000 and 50,000 paths settle with every path',
      body: `
        const { readWorktreeState } = require(process.env.OSTREL_GIT_MODULE);
        await assertPoolHeld();
        for (const count of [12, 5000, 50000]) {
          const result = await withinBound(readWorktreeState(repos[count], env), count + ' paths');
          assert.equal(result.state.paths.length, count, JSON.stringify(result.error));
          assert.equal(new Set(result.state.paths).size, count);
        }
        const together = await withinBound(Promise.all([5000, 50000, 12].map((count) => readWorktreeState(repos[count], env))), 'reads at once');
        assert.deepEqual(together.map((result) => result.state.dirtyCount), [5000, 50000, 12]);
        await assertPoolHeld();
      `,
    },
    {
      // A worker's teardown waits for the pool work its environment has queued.
      name: 'workers that end or are terminated while their results are built',
      body: `
        const source = \`
          const { parentPort, workerData } = require('node:worker_threads');
          const { readWorktreeState } = require(process.env.OSTREL_GIT_MODULE);
          parentPort.postMessage('loaded');
          readWorktreeState(workerData.dir, workerData.env).then((result) => {
            globalThis.held = result;
            parentPort.postMessage(result.state.paths.length);
            parentPort.close();
          });
        \`;
        await assertPoolHeld();
        for (let i = 0; i < 12; i++) {
          const worker = new Worker(source, { eval: true, workerData: { dir: repos[50000], env } });
          const exited = new Promise((resolve) => worker.on('exit', resolve));
          await new Promise((resolve) => worker.once('message', resolve));
          if (i % 3 === 0) {
            const count = await withinBound(new Promise((resolve) => worker.once('message', resolve)), 'the worker read');
            assert.equal(count, 50000);
          } else {
            await new Promise((resolve) => setTimeout(resolve, 10 * i));
            await withinBound(worker.terminate(), 'terminate()');
          }
          await withinBound(exited, 'the worker end');
        }
      `,
    },
  ];

  for (const { name, body } of cases) {
    it(name, async (t) => {
      assertHostOk(await runHost(t, body, repos));
    });
  }
});
