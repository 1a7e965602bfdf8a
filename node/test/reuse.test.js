'use strict';
// A read of a directory whose last result the caller still holds takes again the strings of
// every part that is the same as before. Whatever changed in between, and whatever the caller
// did to the arrays it got, a read's value is the one git's output gives.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { Worker } = require('node:worker_threads');

const { modulePath, tempDir, fakeGit, hostNeeds, collectGarbage } = require('./fixtures.js');

const { readWorktreeState } = require(modulePath);

const HEADER = Buffer.from('# branch.oid (initial)\0# branch.head main\0');

function untrackedOutput(paths) {
  return Buffer.concat([HEADER, ...paths.flatMap((p) => [Buffer.from('? '), p, Buffer.from([0])])]);
}

const KINDS = [
  (i) => Buffer.from(`src/dir${i % 53}/file-${i}.txt`),
  (i) => Buffer.from(`latin/ä-ÿ-${i}`),
  (i) => Buffer.from(`euro/€-${i}`),
  (i) => Buffer.concat([Buffer.from(`bad/${i}-`), Buffer.from([0xff, 0xc3, 0x28])]),
];
const pathAt = (i) => KINDS[i % 7 === 0 ? 1 + (i % 3) : 0](i);
// Many parts' worth, with every kind of path among them.
const BASE = Array.from({ length: 20000 }, (_, i) => pathAt(i));

// A worktree whose git prints what `show(paths)` last wrote; the directory (the key of the
// last result) stays the same.
function changingWorktree(t, { delay = 0 } = {}) {
  const dir = tempDir(t);
  const out = path.join(dir, 'out');
  const bin = fakeGit(t, `${delay ? `sleep ${delay}\n` : ''}cat '${out}'`);
  return {
    show: (paths) => fs.writeFileSync(out, untrackedOutput(paths)),
    read: () => readWorktreeState(dir, { PATH: bin }),
  };
}

function assertPaths(result, paths) {
  assert.deepEqual(Object.keys(result), ['state']);
  const got = result.state.paths;
  const expected = paths.map((p) => p.toString('utf8'));
  assert.ok(Array.isArray(got));
  assert.equal(got.length, expected.length);
  for (let i = 0; i < expected.length; i++) {
    if (got[i] !== expected[i]) assert.fail(`path ${i}: ${JSON.stringify(got[i])} !== ${JSON.stringify(expected[i])}`);
  }
  assert.equal(result.state.dirtyCount, expected.length);
}

const CHANGES = [
  { name: 'nothing changed', change: (p) => p },
  { name: 'a path added in the middle', change: (p) => [...p.slice(0, 9000), Buffer.from('added/new.txt'), ...p.slice(9000)] },
  { name: 'the first path removed', change: (p) => p.slice(1) },
  { name: 'the last path removed', change: (p) => p.slice(0, -1) },
  {
    name: 'one byte of one path changed',
    change: (p) => p.map((b, i) => (i === 12345 ? Buffer.concat([b.subarray(0, -1), Buffer.from('X')]) : b)),
  },
  { name: 'a path turned into invalid UTF-8', change: (p) => p.map((b, i) => (i === 4000 ? Buffer.concat([b, Buffer.from([0xe2, 0x82])]) : b)) },
  { name: 'a run of paths removed', change: (p) => [...p.slice(0, 3000), ...p.slice(11000)] },
  { name: 'the two halves swapped', change: (p) => [...p.slice(10000), ...p.slice(0, 10000)] },
  { name: 'twice as many paths', change: (p) => [...p, ...p.map((b) => Buffer.concat([Buffer.from('copy/'), b]))] },
  { name: 'down to a few paths', change: (p) => p.slice(0, 10) },
  { name: 'no path left', change: () => [] },
];

describe('a read after the last result of the same directory', () => {
  for (const { name, change } of CHANGES) {
    it(`${name}: the new paths, and the same again on the next read`, async (t) => {
      const worktree = changingWorktree(t);
      worktree.show(BASE);
      const first = await worktree.read();
      assertPaths(first, BASE);
      const changed = change(BASE);
      worktree.show(changed);
      const second = await worktree.read();
      assertPaths(second, changed);
      assertPaths(await worktree.read(), changed);
      assertPaths(first, BASE);
    });
  }

  it('every change in turn, each read holding the one before', async (t) => {
    const worktree = changingWorktree(t);
    let paths = BASE;
    worktree.show(paths);
    let held = await worktree.read();
    for (const { change } of CHANGES.slice(0, -2)) {
      paths = change(paths).slice(0, 30000);
      worktree.show(paths);
      held = await worktree.read();
      assertPaths(held, paths);
    }
  });

  it('what the caller does to an earlier array does not reach a later read', async (t) => {
    const worktree = changingWorktree(t);
    worktree.show(BASE);
    const first = await worktree.read();
    first.state.paths.reverse();
    first.state.paths[0] = 'changed';
    first.state.paths.push('pushed');
    first.state.paths.length = 15000;
    const second = await worktree.read();
    assertPaths(second, BASE);
    second.state.paths.fill('filled');
    assertPaths(await worktree.read(), BASE);
  });

  it('several reads at once of the same directory', async (t) => {
    const worktree = changingWorktree(t);
    worktree.show(BASE);
    const held = await worktree.read();
    const changed = CHANGES[1].change(BASE);
    worktree.show(changed);
    const results = await Promise.all(Array.from({ length: 6 }, () => worktree.read()));
    for (const result of results) assertPaths(result, changed);
    assertPaths(held, BASE);
  });

  it('the last result collected before the read, or while git runs', hostNeeds('gc'), async (t) => {
    const worktree = changingWorktree(t, { delay: 0.3 });
    worktree.show(BASE);
    let held = await worktree.read();
    held = null;
    collectGarbage();
    assertPaths(await worktree.read(), BASE);
    const changed = CHANGES[2].change(BASE);
    worktree.show(changed);
    const reading = worktree.read();
    held = null;
    collectGarbage();
    assertPaths(await reading, changed);
  });

  it('a worker that ends holding its last result; the main thread reads the same directory', async (t) => {
    const dir = tempDir(t);
    const source = `
      const { parentPort, workerData } = require('node:worker_threads');
      const { readWorktreeState } = require(workerData.modulePath);
      (async () => {
        const first = await readWorktreeState(workerData.dir, { PATH: workerData.bin });
        const second = await readWorktreeState(workerData.dir, { PATH: workerData.bin });
        parentPort.postMessage(first.state.paths.length + second.state.paths.length);
        globalThis.held = second;
      })();
    `;
    const bin = fakeGit(t, `cat '${dir}/out'`);
    fs.writeFileSync(path.join(dir, 'out'), untrackedOutput(BASE));
    const worker = new Worker(source, { eval: true, workerData: { modulePath, dir, bin } });
    const [count] = await Promise.all([
      new Promise((resolve, reject) => worker.once('message', resolve).once('error', reject)),
      new Promise((resolve) => worker.once('exit', resolve)),
    ]);
    assert.equal(count, 2 * BASE.length);
    assertPaths(await readWorktreeState(dir, { PATH: bin }), BASE);
  });
});
