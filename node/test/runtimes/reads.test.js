'use strict';
// Reads in this runtime give what they give in Node.js, on the main thread and in workers.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { Worker } = require('node:worker_threads');

const { modulePath, tempDir, gitEnv, git, makeRepo, untrackedRepo } = require('../fixtures.js');
const { nodeRead, scriptFile } = require('./runtime_fixtures.js');

const { readWorktreeState } = require(modulePath);

// Renamed, staged, modified, deleted and untracked entries, names with spaces and beyond ASCII.
function smallTree(dir) {
  const env = gitEnv(path.dirname(dir));
  makeRepo(dir, env, { 'a.txt': 'a\n', 'b.txt': 'b\n', 'moved.txt': 'moved\n', 'gone.txt': 'gone\n' });
  git(dir, env, 'mv', 'moved.txt', 'renamed.txt');
  fs.writeFileSync(path.join(dir, 'a.txt'), 'changed\n');
  fs.writeFileSync(path.join(dir, 'staged new.txt'), 'new\n');
  git(dir, env, 'add', 'staged new.txt');
  fs.rmSync(path.join(dir, 'gone.txt'));
  fs.writeFileSync(path.join(dir, 'ünïcödé.txt'), '');
  return dir;
}

const TREES = [
  { name: 'a small tree of every kind of entry', make: smallTree, dirty: 5 },
  { name: '550 dirty paths', make: (dir) => untrackedRepo(dir, 550), dirty: 550 },
  { name: '200,000 dirty paths', make: (dir) => untrackedRepo(dir, 200000), dirty: 200000 },
];

describe('reads equal those of Node.js', () => {
  for (const { name, make, dirty } of TREES) {
    it(name, { timeout: 120000 }, async (t) => {
      const dir = make(path.join(tempDir(t), 'repo'));
      const env = gitEnv(path.dirname(dir));
      const result = await readWorktreeState(dir, env);
      assert.equal(result.state?.dirtyCount, dirty, JSON.stringify(result.error));
      assert.deepEqual(JSON.parse(JSON.stringify(result)), nodeRead(dir, env));
    });
  }
});

describe('worker threads', () => {
  it('two workers and the main thread read the same tree alike, at once', async (t) => {
    const dir = smallTree(path.join(tempDir(t), 'repo'));
    const env = gitEnv(path.dirname(dir));
    const file = scriptFile(
      t,
      `const { parentPort, workerData } = require('node:worker_threads');
       require(workerData.module).readWorktreeState(workerData.dir, workerData.env)
         .then((result) => parentPort.postMessage(JSON.stringify(result)));`,
    );
    const inWorker = () =>
      new Promise((resolve, reject) => {
        const worker = new Worker(file, { workerData: { module: modulePath, dir, env } });
        worker.once('message', (message) => resolve(JSON.parse(message)));
        worker.once('error', reject);
        worker.once('exit', (code) => reject(new Error(`worker exited with ${code} before its result`)));
      });
    const [main, ...workers] = await Promise.all([readWorktreeState(dir, env), inWorker(), inWorker()]);
    assert.equal(main.state?.dirtyCount, 5, JSON.stringify(main.error));
    for (const result of workers) assert.deepEqual(result, JSON.parse(JSON.stringify(main)));
  });
});
