'use strict';
// Hosts where only worker threads load the module. Node.js unloads the addon with the last
// environment that loaded it, while the engine may still release strings the addon gave it.
// Each case runs in a process of its own whose main thread never loads the module, so that a
// crash shows as a signal.
const { describe, it, before } = require('node:test');
const path = require('node:path');

const { tempDir, gitEnv, untrackedRepo, runNode, assertHostOk, hostNeeds } = require('./fixtures.js');

// Main-thread source shared by the cases: `read(dir)` starts a worker that reads `dir`, keeps
// the result and posts the number of paths; the worker ends when told or when `terminate`d.
const HOST = `
  const { Worker } = require('node:worker_threads');
  const assert = require('node:assert/strict');
  const env = JSON.parse(process.env.READ_ENV);
  const WORKER = \`
    const { parentPort, workerData } = require('node:worker_threads');
    const { readWorktreeState } = require(process.env.OSTREL_GIT_MODULE);
    parentPort.postMessage('loaded');
    readWorktreeState(workerData.dir, workerData.env).then((result) => {
      globalThis.held = result;
      parentPort.postMessage(result.state ? result.state.paths.length : result.error.message);
      if (workerData.end) parentPort.close();
    });
  \`;
  function start(dir, { end = true } = {}) {
    const worker = new Worker(WORKER, { eval: true, workerData: { dir, env, end } });
    const messages = [];
    const loaded = new Promise((resolve) => worker.once('message', resolve));
    const read = new Promise((resolve, reject) => {
      worker.on('message', (message) => messages.push(message) > 1 && resolve(message));
      worker.on('error', reject);
    });
    const exited = new Promise((resolve) => worker.on('exit', resolve));
    return { worker, loaded, read, exited };
  }
  async function read(dir, options) {
    const run = start(dir, options);
    const count = await run.read;
    return { ...run, count };
  }
  const wide = process.env.WIDE_REPO;
  const narrow = process.env.NARROW_REPO;
`;

function runHost(t, body, repos) {
  const env = gitEnv(tempDir(t));
  return runNode(`${HOST}\n(async () => {\n${body}\n})().then(() => console.log('host: ok'));`, {
    env: { READ_ENV: JSON.stringify(env), WIDE_REPO: repos.wide, NARROW_REPO: repos.narrow },
  });
}


describe('a module loaded only by workers', () => {
  const repos = {};
  before(() => {
    const dir = tempDir(null, 'ostrel-git-workers-');
    repos.narrow = untrackedRepo(path.join(dir, 'narrow'), 600);
    repos.wide = untrackedRepo(path.join(dir, 'wide'), 20000);
  });

  const cases = [
    {
      name: 'a worker that ends holding 600 and then 20,000 paths',
      body: `
        const first = await read(narrow);
        assert.equal(first.count, 600);
        assert.equal(await first.exited, 0);
        const second = await read(wide);
        assert.equal(second.count, 20000);
        assert.equal(await second.exited, 0);
      `,
    },
    {
      name: 'a worker terminated while it holds its result',
      body: `
        const run = await read(wide, { end: false });
        assert.equal(run.count, 20000);
        await run.worker.terminate();
      `,
    },
    {
      // The first read times a whole read; the later ones are cut at points spread over that
      // time, so that some of them fall while the result is being built.
      name: 'workers terminated at points spread over their read, then one that reads again',
      body: `
        const started = Date.now();
        const timed = await read(wide);
        const span = Date.now() - started;
        await timed.exited;
        for (let i = 0; i < 16; i++) {
          const run = start(wide, { end: false });
          await run.loaded;
          await new Promise((resolve) => setTimeout(resolve, (span * i) / 16));
          await run.worker.terminate();
        }
        assert.equal((await read(wide)).count, 20000);
      `,
    },
    {
      name: 'workers that load, read and end one after another, then one more',
      body: `
        for (let i = 0; i < 5; i++) {
          const run = await read(i % 2 ? wide : narrow);
          assert.equal(run.count, i % 2 ? 20000 : 600);
          assert.equal(await run.exited, 0);
        }
        const last = await read(narrow);
        assert.equal(last.count, 600);
      `,
    },
    {
      name: 'two workers at once, each ending holding its result',
      body: `
        const runs = await Promise.all([read(wide), read(narrow)]);
        assert.deepEqual(runs.map((run) => run.count), [20000, 600]);
        assert.deepEqual(await Promise.all(runs.map((run) => run.exited)), [0, 0]);
      `,
    },
    {
      name: 'the main thread exits while a worker holds its result',
      body: `
        const run = await read(wide, { end: false });
        assert.equal(run.count, 20000);
        console.log('host: ok');
        process.exit(0);
      `,
    },
  ];

  for (const { name, body } of cases) {
    it(name, hostNeeds('portClose'), async (t) => {
      assertHostOk(await runHost(t, body, repos));
    });
  }
});
