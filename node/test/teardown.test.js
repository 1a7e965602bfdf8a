'use strict';
// Environments torn down while their reads are pending, again and again: a worker among
// others leaves its reads to run to their end, and the last environment to go takes the
// runtime and its gits with it, however it goes (terminate(), process.exit(), a throw).
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { Worker } = require('node:worker_threads');

const {
  modulePath,
  tempDir,
  fakeGit,
  runNode,
  readLines,
  killAfter,
  childrenOf,
  openDescriptorCount,
  spanLog,
  waitFor,
  hostNeeds,
  sleep,
} = require('./fixtures.js');

const { readWorktreeState } = require(modulePath);

const TIMEOUT = { timeout: 120000 };

// Counts its submitted reads in a shared counter, so that the test knows how many a
// terminate() let through, then reports that it is done submitting.
const SUBMITTER = `
  const { parentPort, workerData } = require('node:worker_threads');
  const { readWorktreeState } = require(workerData.modulePath);
  const submitted = new Int32Array(workerData.counter);
  for (let i = 0; i < workerData.count; i++) {
    readWorktreeState(workerData.dir, { PATH: workerData.bin, TAG: 'w' + workerData.round });
    Atomics.add(submitted, 0, 1);
  }
  parentPort.postMessage('submitted');
`;

// Rounds end the worker at different moments: once it has submitted everything, a little
// later with its first gits running, or at a random moment (maybe before it has loaded
// the module, maybe in the middle of a call).
const ENDINGS = [
  (worker, submitted) => submitted,
  async (worker, submitted) => {
    await submitted;
    await sleep(5);
  },
  () => sleep(Math.random() * 40),
];

function spanCounts(log) {
  const counts = new Map();
  for (const line of readLines(log)) {
    const [sign, tag] = line.split(' ');
    const entry = counts.get(tag) || { began: 0, ended: 0 };
    if (sign === '+') entry.began++;
    else entry.ended++;
    counts.set(tag, entry);
  }
  return counts;
}

// Eight slow gits started from `read` must all be alive at once: no permit was lost.
async function assertEightAtOnce(t, read) {
  const log = spanLog(t);
  const bin = fakeGit(t, `${log.begin}\nsleep 1\n${log.end}\nprintf '# branch.oid (initial)\\000# branch.head slow\\000'`);
  const dir = tempDir(t);
  const results = await Promise.all(Array.from({ length: 8 }, () => read(dir, { PATH: bin })));
  for (const result of results) assert.equal(result.state?.branch, 'slow', JSON.stringify(result));
  assert.equal(log.mostAtOnce(), 8);
}

describe('a worker torn down among other environments', () => {
  it('50 rounds of terminate() amid hundreds of reads: the main thread reads on, nothing leaks', hostNeeds('workerDescriptors', TIMEOUT), async (t) => {
    const log = path.join(tempDir(t), 'spans');
    const report = `printf '# branch.oid (initial)\\000# branch.head %s\\000' "$TAG"`;
    const bin = fakeGit(t, `echo "+ $TAG" >> '${log}'\necho "- $TAG" >> '${log}'\n${report}`);
    const dir = tempDir(t);
    const descriptorsBefore = openDescriptorCount();
    const submittedByRound = [];

    for (let round = 0; round < 50; round++) {
      const counter = new SharedArrayBuffer(4);
      const worker = new Worker(SUBMITTER, {
        eval: true,
        workerData: { modulePath, dir, bin, round, count: 200, counter },
      });
      const submitted = new Promise((resolve) => worker.once('message', resolve));
      const tags = Array.from({ length: 20 }, (_, i) => `m${round}-${i}`);
      const own = tags.map((TAG) => readWorktreeState(dir, { PATH: bin, TAG }));
      await ENDINGS[round % ENDINGS.length](worker, submitted);
      await worker.terminate();
      submittedByRound.push(new Int32Array(counter)[0]);

      const results = await Promise.all(own);
      results.forEach((result, i) => assert.equal(result.state?.branch, tags[i], JSON.stringify(result)));
    }

    // Each terminated worker's reads still run, every one to its end: as many gits as it
    // submitted (one more if terminate() came between a call and its count).
    assert.ok(
      await waitFor(() => {
        const counts = spanCounts(log);
        return submittedByRound.every((n, round) => (counts.get(`w${round}`)?.ended ?? 0) >= n);
      }, { timeout: 30000 }),
      'the reads of a terminated worker did not all run',
    );
    await sleep(200);
    const counts = spanCounts(log);
    submittedByRound.forEach((n, round) => {
      const { began = 0, ended = 0 } = counts.get(`w${round}`) || {};
      const where = `round ${round}: ${n} submitted, ${began} began, ${ended} ended`;
      assert.ok(began === ended && began >= n && began <= n + 1, where);
    });
    t.diagnostic(`reads submitted by the terminated workers: ${submittedByRound.reduce((a, b) => a + b)}`);

    assert.ok(await waitFor(() => childrenOf().length === 0, { timeout: 2000 }), JSON.stringify(childrenOf()));
    assert.ok(
      await waitFor(() => openDescriptorCount() === descriptorsBefore, { timeout: 2000 }),
      `descriptors: ${descriptorsBefore} before, ${openDescriptorCount()} after`,
    );
    await assertEightAtOnce(t, readWorktreeState);
  });
});

describe('the last environment torn down', () => {
  // In a child process whose main thread never loads the module, each round's worker is
  // the only environment. It starts twelve reads of gits that never end: eight run, four
  // wait for a permit. Then it goes; its eight gits must be gone at once and the four must
  // never start. The next round's worker loads the module afresh and must read again.
  it('by terminate(), process.exit() or a throw, round after round: gits killed, waiting reads dropped', TIMEOUT, async (t) => {
    const work = tempDir(t);
    const starts = path.join(work, 'starts');
    const bin = fakeGit(t, `echo "$ROUND $$" >> '${starts}'\nexec sleep 30`);
    killAfter(t, () => readLines(starts).map((line) => Number(line.split(' ')[1])));
    const source = `
      const fs = require('node:fs');
      const { Worker } = require('node:worker_threads');
      const { childrenOf, readLines, waitFor, sleep, processExists } = require(${JSON.stringify(path.join(__dirname, 'fixtures.js'))});
      const starts = ${JSON.stringify(starts)};
      const pidsOf = (round) =>
        readLines(starts).filter((l) => l.startsWith(round + ' ')).map((l) => Number(l.split(' ')[1]));
      const alive = processExists;
      const WORKER = \`
        const { parentPort, workerData } = require('node:worker_threads');
        const { readWorktreeState } = require(workerData.modulePath);
        const env = { PATH: workerData.bin, ROUND: String(workerData.round) };
        for (let i = 0; i < 12; i++) readWorktreeState(workerData.dir, env);
        parentPort.on('message', (how) => {
          if (how === 'exit') process.exit(0);
          if (how === 'throw') setImmediate(() => { throw new Error('worker gives up'); });
        });
      \`;
      const HOW = ['terminate', 'exit', 'throw'];
      const workerData = { modulePath: process.env.OSTREL_GIT_MODULE, dir: ${JSON.stringify(work)}, bin: ${JSON.stringify(bin)} };
      (async () => {
        const rounds = [];
        for (let round = 0; round < 9; round++) {
          const how = HOW[round % HOW.length];
          const worker = new Worker(WORKER, { eval: true, workerData: { ...workerData, round } });
          worker.on('error', () => {});
          const exited = new Promise((resolve) => worker.once('exit', resolve));
          const began = await waitFor(() => pidsOf(round).length >= 8, { timeout: 10000 });
          if (how === 'terminate') worker.terminate();
          else worker.postMessage(how);
          const exitCode = await exited;
          const gone = Date.now();
          const started = pidsOf(round);
          await waitFor(() => !started.some(alive), { timeout: 1500 });
          const tookMs = Date.now() - gone;
          await sleep(300);
          const startedLater = pidsOf(round).length;
          const report = { round, how, began, exitCode, started: started.length, startedLater, tookMs };
          rounds.push({ ...report, alive: started.filter(alive), children: childrenOf().length });
        }
        // A last worker: eight gits must run at once, so no permit went missing with the rounds.
        const slowLog = ${JSON.stringify(`${work}/slow`)};
        const slow = ${JSON.stringify(fakeGit(t, `echo + >> '${work}/slow'\nsleep 1\necho - >> '${work}/slow'\nexit 3`))};
        const codes = await new Promise((resolve, reject) => {
          const worker = new Worker(\`
            const { parentPort, workerData } = require('node:worker_threads');
            const { readWorktreeState } = require(workerData.modulePath);
            Promise.all(Array.from({ length: 8 }, () => readWorktreeState(workerData.dir, { PATH: workerData.slow })))
              .then((results) => parentPort.postMessage(results.map((r) => r.error && r.error.exitCode)));
          \`, { eval: true, workerData: { ...workerData, slow } });
          worker.once('message', resolve);
          worker.once('error', reject);
        });
        let open = 0;
        let together = 0;
        for (const line of readLines(slowLog)) together = Math.max(together, (open += line === '+' ? 1 : -1));
        const last = { codes, together };
        console.log(JSON.stringify({ rounds, last }));
      })();
    `;
    const { code, stdout, stderr } = await runNode(source, { timeout: 60000 });
    assert.equal(code, 0, stderr);
    const { rounds, last } = JSON.parse(stdout);
    for (const report of rounds) {
      const where = JSON.stringify(report);
      assert.equal(report.began, true, where);
      assert.equal(report.exitCode, report.how === 'exit' ? 0 : 1, where);
      assert.equal(report.started, 8, where);
      assert.equal(report.startedLater, 8, where);
      assert.deepEqual(report.alive, [], where);
      assert.ok(report.tookMs < 1000, where);
      assert.equal(report.children, 0, where);
    }
    assert.deepEqual(last, { codes: Array(8).fill(3), together: 8 });
    t.diagnostic(`gits gone at most ${Math.max(...rounds.map((r) => r.tookMs))} ms after their worker`);
  });

  // The runtime shuts down while reads start, end and deliver on its threads.
  it('amid hundreds of quick reads, at random moments, round after round: no crash, no child left', TIMEOUT, async (t) => {
    const bin = fakeGit(t, "printf '# branch.oid (initial)\\000# branch.head main\\000'");
    const source = `
      const { Worker } = require('node:worker_threads');
      const { childrenOf, waitFor, sleep } = require(${JSON.stringify(path.join(__dirname, 'fixtures.js'))});
      const WORKER = \`
        const { parentPort, workerData } = require('node:worker_threads');
        const { readWorktreeState } = require(workerData.modulePath);
        let settled = 0;
        for (let i = 0; i < 300; i++) {
          readWorktreeState(workerData.dir, { PATH: workerData.bin }).then((result) => {
            if (result.state) parentPort.postMessage(++settled);
          });
        }
      \`;
      const workerData = {
        modulePath: process.env.OSTREL_GIT_MODULE, dir: ${JSON.stringify(tempDir(t))}, bin: ${JSON.stringify(bin)},
      };
      (async () => {
        const rounds = [];
        for (let round = 0; round < 20; round++) {
          const worker = new Worker(WORKER, { eval: true, workerData });
          let settled = 0;
          worker.on('message', (n) => (settled = n));
          await sleep(Math.random() * 300);
          await worker.terminate();
          await waitFor(() => childrenOf().length === 0, { timeout: 2000 });
          rounds.push({ settled, childrenLeft: childrenOf().length });
        }
        console.log(JSON.stringify(rounds));
      })();
    `;
    const { code, signal, stdout, stderr } = await runNode(source);
    assert.equal(code, 0, `${signal} ${stderr}`);
    const rounds = JSON.parse(stdout);
    assert.equal(rounds.length, 20);
    for (const round of rounds) assert.equal(round.childrenLeft, 0, JSON.stringify(round));
    // Some rounds ended with reads done and some with reads still pending.
    assert.ok(rounds.some((round) => round.settled < 300), JSON.stringify(rounds));
    t.diagnostic(`reads settled before the teardowns: ${rounds.map((round) => round.settled).join(' ')}`);
  });
});
