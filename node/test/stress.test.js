'use strict';
// A thousand reads at once from the main thread and two workers, against real repositories
// and fake gits that succeed, fail, hang, flood standard output or die by a signal. Each
// promise must settle once with its own read's result, no more than eight gits may live at
// a time, and afterwards the process holds no children, descriptors or memory it did not
// hold before.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { Worker } = require('node:worker_threads');

const {
  modulePath,
  tempDir,
  gitEnv,
  git,
  makeRepo,
  fakeGit,
  childrenOf,
  openDescriptorCount,
  rssAfterGc,
  hostNeeds,
  underSanitizer,
  spanLog,
  waitFor,
} = require('./fixtures.js');

const { readWorktreeState } = require(modulePath);

const FINGERPRINT = /^[0-9a-f]{64}$/;

const failed = (message, stderr, exitCode) => ({
  error: { kind: 'failed', message, stderr, ...(exitCode === undefined ? {} : { exitCode }) },
});

function repositories(t) {
  const home = tempDir(t);
  const env = gitEnv(home);
  const repo = (name, dirty) => {
    const dir = makeRepo(path.join(home, name), env, { 'tracked.txt': 'a\n' });
    for (const file of dirty) fs.writeFileSync(path.join(dir, file), 'dirty\n');
    return { dir, env, head: git(dir, env, 'rev-parse', 'HEAD').trim(), dirty: [...dirty].sort() };
  };
  return [repo('clean', []), repo('one', ['tracked.txt']), repo('two', ['new-a.txt', 'new-b.txt'])];
}

// The 1000 reads of one round, in a fixed shuffled order: for each, its directory,
// environment and expected result. Every read carries READ_ID in its environment and the
// fakes put it into what they report, so a result delivered to the wrong promise shows.
// A hang is a few seconds, not the 30 s deadline: the deadline path itself is tested by
// the C++ tests with short limits and once at full length by results.test.js.
function plan(t) {
  const log = spanLog(t);
  const fake = (body) => fakeGit(t, `${log.begin}\n${body}`);
  const repos = repositories(t);
  const scratch = tempDir(t);
  const kinds = [
    {
      count: 300,
      // A real git, counted like the fakes, in one of the repositories.
      bin: fake(`git "$@"\nstatus=$?\n${log.end}\nexit $status`),
      repo: (id) => repos[id % repos.length],
      expect: (id, { dirty, head }) => ({
        state: { dirtyCount: dirty.length, statusFingerprint: FINGERPRINT, paths: dirty, head, branch: 'main' },
      }),
    },
    {
      count: 300,
      bin: fake(`${log.end}\nprintf '# branch.oid (initial)\\000# branch.head b%s\\000' "$READ_ID"`),
      expect: (id) => ({ state: { dirtyCount: 0, statusFingerprint: FINGERPRINT, paths: [], branch: `b${id}` } }),
    },
    {
      count: 200,
      bin: fake(`${log.end}\necho "fatal: refused $READ_ID" >&2\nexit 128`),
      expect: (id) => failed(`fatal: refused ${id}`, `fatal: refused ${id}\n`, 128),
    },
    {
      count: 16,
      bin: fake(`sleep 2\n${log.end}\necho "slow $READ_ID" >&2\nexit 7`),
      expect: (id) => failed(`slow ${id}`, `slow ${id}\n`, 7),
    },
    {
      count: 24,
      bin: fake(`head -c 4000000 /dev/zero\necho "flood $READ_ID" >&2\n${log.end}`),
      expect: (id) => ({
        error: { kind: 'invalid_output', message: /^invalid git status output: /, stderr: `flood ${id}\n`, exitCode: 0 },
      }),
    },
    {
      count: 80,
      bin: fake(`${log.end}\nkill -KILL $$`),
      expect: () => failed('git status failed: signal: 9 (SIGKILL)', ''),
    },
    {
      count: 80,
      bin: fake(`echo "crash $READ_ID" >&2\nulimit -c 0\n${log.end}\nkill -SEGV $$`),
      expect: (id) => failed(`crash ${id}`, `crash ${id}\n`),
    },
  ];
  const order = shuffled(kinds.flatMap((kind) => Array(kind.count).fill(kind)));
  const reads = order.map((kind, id) => {
    const repo = kind.repo?.(id);
    const env = { ...(repo ? repo.env : {}), PATH: kind.bin, READ_ID: String(id) };
    return { id, dir: repo ? repo.dir : scratch, env, expect: kind.expect(id, repo) };
  });
  return { log, reads };
}

// The same order on every run.
function shuffled(items) {
  let seed = 12345;
  for (let i = items.length - 1; i > 0; i--) {
    seed = (Math.imul(seed, 1103515245) + 12345) >>> 0;
    const j = seed % (i + 1);
    [items[i], items[j]] = [items[j], items[i]];
  }
  return items;
}

// Compares key order and values; a RegExp matches a string, and `paths` compare sorted
// since git lists them in its own order.
function assertResult(result, expected, id) {
  const where = `read ${id}: ${JSON.stringify(result)}`;
  assert.deepEqual(Object.keys(result), Object.keys(expected), where);
  const [half] = Object.keys(expected);
  assert.deepEqual(Object.keys(result[half]), Object.keys(expected[half]), where);
  for (const [key, value] of Object.entries(expected[half])) {
    const actual = result[half][key];
    if (value instanceof RegExp) assert.match(actual, value, where);
    else if (key === 'paths') assert.deepEqual([...actual].sort(), value, where);
    else assert.equal(actual, value, where);
  }
}

// Starts all `reads` at once; gives each one's result with how often its promise settled.
function readAll(read, reads) {
  const settled = new Map();
  const count = (id) => settled.set(id, (settled.get(id) || 0) + 1);
  return Promise.all(
    reads.map(({ id, dir, env }) => read(dir, env).then((result) => (count(id), { id, result }))),
  ).then((results) => results.map((entry) => ({ ...entry, settled: settled.get(entry.id) })));
}

const WORKER = `
  const { parentPort, workerData } = require('node:worker_threads');
  const { readWorktreeState } = require(workerData.modulePath);
  (${readAll.toString()})(readWorktreeState, workerData.reads).then((results) => parentPort.postMessage(results));
`;

function readAllInWorker(reads) {
  const worker = new Worker(WORKER, {
    eval: true,
    workerData: { modulePath, reads: reads.map(({ id, dir, env }) => ({ id, dir, env })) },
  });
  return new Promise((resolve, reject) => {
    let results;
    worker.once('message', (message) => (results = message));
    worker.once('error', reject);
    worker.once('exit', (code) => (code === 0 && results ? resolve(results) : reject(new Error(`worker exit ${code}`))));
  });
}

// Spreads the reads over this thread and two workers, all started together; meanwhile
// samples how many children this process has (workers share its pid).
async function runRound(reads) {
  let mostChildren = 0;
  const sampler = setInterval(() => (mostChildren = Math.max(mostChildren, childrenOf().length)), 5);
  const share = (k) => reads.filter(({ id }) => id % 3 === k);
  const all = await Promise.all([
    readAll(readWorktreeState, share(0)),
    readAllInWorker(share(1)),
    readAllInWorker(share(2)),
  ]);
  clearInterval(sampler);
  return { results: all.flat(), mostChildren };
}

function assertRound(reads, log, { results, mostChildren }) {
  assert.deepEqual(
    results.map(({ id }) => id).sort((a, b) => a - b),
    reads.map(({ id }) => id),
  );
  for (const { id, result, settled } of results) {
    assert.equal(settled, 1, `read ${id} settled ${settled} times`);
    assertResult(result, reads[id].expect, id);
  }
  assert.equal(log.lines().length, 2 * reads.length, 'every git ran once and ended');
  const most = log.mostAtOnce();
  assert.ok(most <= 8 && mostChildren <= 8, `${most} gits logged and ${mostChildren} children seen at once`);
  assert.ok(most >= 2, 'the reads never overlapped');
  assert.deepEqual(childrenOf(), [], 'children left behind');
  return `${most} gits logged and ${mostChildren} children seen at once`;
}

describe('stress', () => {
  const name = '1000 reads over three threads each settle once with their own result, within the limits';
  it(name, hostNeeds('gc', hostNeeds('workerDescriptors', { timeout: 180000 })), async (t) => {
    const descriptorsBefore = openDescriptorCount();
    const rounds = [];
    // Memory is compared between the ends of two equal rounds: the first one raises the
    // allocators' high-water marks (the floods' buffers, the workers' heaps) once.
    for (let round = 0; round < 2; round++) {
      const { log, reads } = plan(t);
      const started = Date.now();
      const seen = assertRound(reads, log, await runRound(reads));
      assert.ok(
        await waitFor(() => openDescriptorCount() === descriptorsBefore, { timeout: 2000 }),
        `descriptors: ${descriptorsBefore} before, ${openDescriptorCount()} after`,
      );
      rounds.push({ elapsed: Date.now() - started, seen, rss: rssAfterGc() });
    }
    const grown = rounds[1].rss - rounds[0].rss;
    const mib = (bytes) => `${(bytes / 1048576).toFixed(1)} MiB`;
    if (underSanitizer()) t.diagnostic('memory not compared: a sanitizer keeps freed memory');
    else assert.ok(grown < 24 * 1048576, `resident memory grew by ${mib(grown)} in the second round`);
    for (const { elapsed, seen } of rounds) t.diagnostic(`${elapsed} ms; ${seen}`);
    t.diagnostic(`RSS after the rounds: ${mib(rounds[0].rss)}, ${mib(rounds[1].rss)}`);
  });
});
