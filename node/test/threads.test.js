'use strict';
// Several environments in one process: the main thread and worker threads share one
// runtime of two "ostrel-git" threads, which outlives every environment but the last.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { Worker } = require('node:worker_threads');

const {
  modulePath,
  tempDir,
  gitEnv,
  makeRepo,
  fakeGit,
  runNode,
  processState,
  waitFor,
  readLines,
  killAfter,
  threadsNamed,
  threadCount,
} = require('./fixtures.js');

const { readWorktreeState } = require(modulePath);

const FIXTURES = path.join(__dirname, 'fixtures.js');
const runtimeThreadCount = () => threadsNamed('ostrel-git');
// The same count as source, for another process or a worker to evaluate.
const RUNTIME_THREAD_COUNT = `() => require(${JSON.stringify(FIXTURES)}).threadsNamed('ostrel-git')`;

// A worker that loads the module and answers every { dir, env } message with the result.
function startReader() {
  const worker = new Worker(
    `const { parentPort, workerData } = require('node:worker_threads');
     const { readWorktreeState } = require(workerData.modulePath);
     parentPort.on('message', ({ dir, env, pending }) => {
       const promise = readWorktreeState(dir, env);
       if (pending) parentPort.postMessage({ pending: true });
       else promise.then((result) => parentPort.postMessage({ result }));
     });
     parentPort.postMessage({ name: readWorktreeState.name });`,
    { eval: true, workerData: { modulePath } },
  );
  const next = () =>
    new Promise((resolve, reject) => {
      worker.once('message', resolve);
      worker.once('error', reject);
    });
  const loaded = next();
  const read = (dir, env, pending = false) => {
    const answer = next();
    worker.postMessage({ dir, env, pending });
    return answer;
  };
  return { worker, loaded, read };
}

function repository(t) {
  const home = tempDir(t);
  const env = gitEnv(home);
  return { dir: makeRepo(path.join(home, 'repo'), env, { 'a.txt': 'a\n' }), env };
}

describe('worker threads', () => {
  it('main thread and two workers each get a working function on the same two threads', async (t) => {
    const { dir, env } = repository(t);
    const readers = [startReader(), startReader()];
    t.after(() => Promise.all(readers.map(({ worker }) => worker.terminate())));
    for (const { loaded } of readers) assert.deepEqual(await loaded, { name: 'readWorktreeState' });

    const expected = await readWorktreeState(dir, env);
    assert.ok(expected.state, JSON.stringify(expected));
    for (const { read } of readers) assert.deepEqual(await read(dir, env), { result: expected });
    assert.equal(runtimeThreadCount(), threadCount(2));
  });

  it('a worker that exits leaves the runtime to the main thread', async (t) => {
    const { dir, env } = repository(t);
    const reader = startReader();
    await reader.loaded;
    assert.ok((await reader.read(dir, env)).result.state);
    await reader.worker.terminate();

    const result = await readWorktreeState(dir, env);
    assert.ok(result.state, JSON.stringify(result));
    assert.equal(runtimeThreadCount(), threadCount(2));
  });

  it('a worker terminated with a read pending drops it, and its git is still reaped', async (t) => {
    const pidFile = path.join(tempDir(t), 'pid');
    const bin = fakeGit(t, `echo $$ > '${pidFile}'\nexec sleep 2`);
    const reader = startReader();
    await reader.loaded;
    await reader.read(tempDir(t), { PATH: bin }, true);
    assert.ok(await waitFor(() => readLines(pidFile).length === 1), 'the fake git did not start');
    const pid = Number(readLines(pidFile)[0]);
    killAfter(t, () => [pid]);
    await reader.worker.terminate();

    const { dir, env } = repository(t);
    assert.ok((await readWorktreeState(dir, env)).state);
    assert.ok(await waitFor(() => processState(pid) === undefined, { timeout: 8000 }), `git ${pid} not reaped`);
  });
});

describe('last environment torn down', () => {
  // Runs in a child process whose main thread never loads the module, so the worker is the
  // only environment: terminating it shuts the runtime down with twelve reads pending.
  it('kills running gits at once and starts no waiting one', async (t) => {
    const work = tempDir(t);
    const starts = path.join(work, 'starts');
    const bin = fakeGit(t, `echo $$ >> '${starts}'\nexec sleep 30`);
    killAfter(t, () => readLines(starts).map(Number));
    const source = `
      const fs = require('node:fs');
      const { Worker } = require('node:worker_threads');
      const lines = () => (fs.existsSync(${JSON.stringify(starts)}) ? fs.readFileSync(${JSON.stringify(starts)}, 'utf8').split('\\n').filter(Boolean) : []);
      const threads = ${RUNTIME_THREAD_COUNT};
      const alive = require(${JSON.stringify(FIXTURES)}).processExists;
      const worker = new Worker(\`
        const { workerData } = require('node:worker_threads');
        const { readWorktreeState } = require(workerData.modulePath);
        for (let i = 0; i < 12; i++) readWorktreeState(workerData.dir, { PATH: workerData.bin });
      \`, { eval: true, workerData: { modulePath: process.env.OSTREL_GIT_MODULE, dir: ${JSON.stringify(work)}, bin: ${JSON.stringify(bin)} } });
      const poll = setInterval(async () => {
        if (lines().length < 8) return;
        clearInterval(poll);
        const threadsBefore = threads();
        await worker.terminate();
        const started = lines();
        const terminated = Date.now();
        while (started.some(alive) && Date.now() - terminated < 1500) await new Promise((r) => setTimeout(r, 20));
        setTimeout(() => console.log(JSON.stringify({
          threadsBefore, threadsAfter: threads(), started: started.length, startedLater: lines().length,
          alive: started.filter(alive), tookMs: Date.now() - terminated,
        })), 300);
      }, 20);
    `;
    const { code, stdout, stderr } = await runNode(source);
    assert.equal(code, 0, stderr);
    const report = JSON.parse(stdout);
    assert.equal(report.threadsBefore, threadCount(2));
    assert.equal(report.threadsAfter, threadCount(0));
    assert.equal(report.started, 8);
    assert.equal(report.startedLater, 8);
    assert.deepEqual(report.alive, []);
  });

  it('a later environment gets a fresh runtime', async (t) => {
    // Each worker reads, counts the runtime's threads while it is still loaded, and exits.
    const source = `
      const fs = require('node:fs');
      const { Worker } = require('node:worker_threads');
      const threads = ${RUNTIME_THREAD_COUNT};
      const readInWorker = () => new Promise((resolve, reject) => {
        const worker = new Worker(\`
          const fs = require('node:fs');
          const { parentPort, workerData } = require('node:worker_threads');
          const { readWorktreeState } = require(workerData.modulePath);
          const threads = \${threads.toString()};
          readWorktreeState(workerData.dir, { PATH: workerData.path })
            .then((result) => parentPort.postMessage({ kind: result.error && result.error.kind, running: threads() }));
        \`, { eval: true, workerData: { modulePath: process.env.OSTREL_GIT_MODULE, dir: ${JSON.stringify(tempDir(t))}, path: process.env.PATH } });
        let report;
        worker.once('message', (message) => (report = message));
        worker.once('error', reject);
        // The runtime is shut down without waiting, so its threads may take a moment to end.
        const settled = async () => {
          for (let i = 0; i < 500 && threads() > 0; i++) await new Promise((r) => setTimeout(r, 10));
          return threads();
        };
        worker.once('exit', async () => resolve({ ...report, after: await settled() }));
      });
      (async () => console.log(JSON.stringify([await readInWorker(), await readInWorker()])))();
    `;
    const { code, stdout, stderr } = await runNode(source);
    assert.equal(code, 0, stderr);
    const round = { kind: 'failed', running: threadCount(2), after: threadCount(0) };
    assert.deepEqual(JSON.parse(stdout), [round, round]);
  });
});
