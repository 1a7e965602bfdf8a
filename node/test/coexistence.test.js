'use strict';
// The module shares its process with the program's own children: while reads run, Node's
// child_process must still see its children's exits and signals (the module waits only for
// its own gits), reap them, and find the process's signal set-up as it left it.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, exec, execFile } = require('node:child_process');

const { modulePath, tempDir, fakeGit, runNode, childrenOf, hasProc, hostNeeds, UNBORN_STATUS } = require('./fixtures.js');

const { readWorktreeState } = require(modulePath);

// A module that reaps Node's children makes Node wait for ever for their exits.
const TIMEOUT = { timeout: 60000 };

const outcome = (child) =>
  new Promise((resolve, reject) => {
    const seen = {};
    child.once('error', reject);
    child.once('exit', (code, signal) => (seen.exit = [code, signal]));
    child.once('close', (code, signal) => resolve({ ...seen, close: [code, signal], pid: child.pid }));
  });

const viaCallback = (run) =>
  new Promise((resolve) => {
    const child = run((error, stdout) =>
      resolve({ code: error ? error.code : 0, signal: error?.signal ?? null, stdout, pid: child.pid }),
    );
  });

// What each JavaScript child does, and what Node must report for it.
const CHILDREN = [
  {
    name: 'spawn, exit 3',
    run: () => outcome(spawn('sh', ['-c', 'exit 3'])),
    expect: { exit: [3, null], close: [3, null] },
  },
  {
    name: 'spawn, killed by its own SIGTERM',
    run: () => outcome(spawn('sh', ['-c', 'kill -TERM $$'])),
    expect: { exit: [null, 'SIGTERM'], close: [null, 'SIGTERM'] },
  },
  {
    name: 'spawn, killed from JavaScript',
    run: () => {
      const child = spawn('sleep', ['10']);
      const done = outcome(child);
      child.kill('SIGKILL');
      return done;
    },
    expect: { exit: [null, 'SIGKILL'], close: [null, 'SIGKILL'] },
  },
  {
    name: 'spawn with output, exit 0',
    run: () => {
      const child = spawn('sh', ['-c', 'echo out'], { stdio: ['ignore', 'pipe', 'ignore'] });
      child.stdout.resume();
      return outcome(child);
    },
    expect: { exit: [0, null], close: [0, null] },
  },
  {
    name: 'exec, exit 5',
    run: () => viaCallback((cb) => exec('exit 5', cb)),
    expect: { code: 5, signal: null, stdout: '' },
  },
  {
    name: 'execFile, output and exit 0',
    run: () => viaCallback((cb) => execFile('sh', ['-c', 'echo out'], cb)),
    expect: { code: 0, signal: null, stdout: 'out\n' },
  },
  {
    name: 'execFile, exit 1',
    run: () => viaCallback((cb) => execFile('false', cb)),
    expect: { code: 1, signal: null, stdout: '' },
  },
];

describe('child_process beside reads', () => {
  it('spawn, exec and execFile get their own exit codes and signals, and Node reaps them', TIMEOUT, async (t) => {
    const bin = fakeGit(t, `sleep 0.03\n${UNBORN_STATUS}`);
    const dir = tempDir(t);
    let readsDone = false;
    const reads = Promise.all(Array.from({ length: 300 }, () => readWorktreeState(dir, { PATH: bin })));
    const stop = () => (readsDone = true);
    reads.then(stop, stop);

    // Batches of every kind of child, for as long as the reads are running.
    let batches = 0;
    while (!readsDone) {
      const outcomes = await Promise.all(CHILDREN.map(({ run }) => run()));
      outcomes.forEach(({ pid, ...seen }, i) => assert.deepEqual(seen, CHILDREN[i].expect, `${CHILDREN[i].name} ${pid}`));
      batches++;
    }
    for (const result of await reads) assert.equal(result.state?.branch, 'main', JSON.stringify(result));
    assert.ok(batches >= 2, `only ${batches} batch ran beside the reads`);
    assert.deepEqual(childrenOf(), [], 'children left unreaped');
    t.diagnostic(`${batches * CHILDREN.length} children beside 300 reads`);
  });
});

describe('the process as the program set it up', () => {
  // In a fresh process, so that "before" is before the module was loaded: the main
  // thread's signal mask, ignored and caught signals, and the SIGCHLD listeners.
  // Only /proc shows them without starting a process, which itself makes libuv catch SIGCHLD.
  const skip = !hasProc && 'needs /proc to read the signal set-up';
  it('loading the module and reading changes no signal set-up; spawnSync works during reads', hostNeeds('steadySignals', { ...TIMEOUT, skip }), async (t) => {
    const bin = fakeGit(t, `sleep 0.3\n${UNBORN_STATUS}`);
    const source = `
      const fs = require('node:fs');
      const { spawnSync } = require('node:child_process');
      const signals = () => {
        const status = fs.readFileSync('/proc/self/task/' + process.pid + '/status', 'utf8');
        const lines = status.split('\\n').filter((l) => /^Sig(Blk|Ign|Cgt):/.test(l));
        return Object.fromEntries(lines.map((l) => l.split(/:\\s+/)));
      };
      const before = signals();
      const listenersBefore = process.listenerCount('SIGCHLD');
      const { readWorktreeState } = require(process.env.OSTREL_GIT_MODULE);
      const dir = ${JSON.stringify(tempDir(t))};
      const reads = Array.from({ length: 12 }, () => readWorktreeState(dir, { PATH: ${JSON.stringify(bin)} }));
      setTimeout(async () => {
        const during = signals();
        const sync = [spawnSync('sh', ['-c', 'exit 4']), spawnSync('sh', ['-c', 'kill -KILL $$'])]
          .map((r) => [r.status, r.signal, r.error && r.error.message]);
        const results = await Promise.all(reads);
        console.log(JSON.stringify({
          before, during, afterReads: signals(), sync, branches: results.map((r) => r.state && r.state.branch),
          listenersBefore, listenersAfter: process.listenerCount('SIGCHLD'),
        }));
      }, 50);
    `;
    const { code, stdout, stderr } = await runNode(source);
    assert.equal(code, 0, stderr);
    const report = JSON.parse(stdout);
    assert.deepEqual(report.during, report.before);
    // spawnSync itself makes libuv catch SIGCHLD; nothing else may have changed.
    assert.deepEqual({ ...report.afterReads, SigCgt: report.before.SigCgt }, report.before);
    assert.equal(report.listenersBefore, 0);
    assert.equal(report.listenersAfter, 0);
    assert.deepEqual(report.sync, [
      [4, null, null],
      [null, 'SIGKILL', null],
    ]);
    assert.deepEqual(report.branches, Array(12).fill('main'));
  });

  it('a program that listens for SIGCHLD itself still reads and still sees its own children', TIMEOUT, async (t) => {
    const bin = fakeGit(t, `sleep 0.05\n${UNBORN_STATUS}`);
    const dir = tempDir(t);
    let signalled = 0;
    const listener = () => signalled++;
    process.on('SIGCHLD', listener);
    t.after(() => process.off('SIGCHLD', listener));
    const reads = Promise.all(Array.from({ length: 40 }, () => readWorktreeState(dir, { PATH: bin })));
    const own = await Promise.all(Array.from({ length: 10 }, () => outcome(spawn('sh', ['-c', 'exit 6']))));
    for (const { exit } of own) assert.deepEqual(exit, [6, null]);
    for (const result of await reads) assert.equal(result.state?.branch, 'main', JSON.stringify(result));
    assert.ok(signalled > 0, 'no SIGCHLD reached the listener');
    assert.deepEqual(childrenOf(), []);
  });
});
