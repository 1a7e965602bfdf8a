'use strict';
// When a group reads: few reads for many events, none when nothing changed, none while
// paused, and a vanished worktree reported once and found again.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { tempDir, gitEnv, git, makeRepo, sleep, waitFor, root, runNode, assertHostOk } = require('./fixtures.js');
const { BACKENDS, countsWatches, watchedGroup, inotifyWatchCount, readWorktreeState } = require('./watch_fixtures.js');
const { watchWorktrees } = require('../../watch.js');

async function startedRepo(t, options = {}, files = { 'a.txt': 'a\n' }) {
  const base = tempDir(t);
  const env = gitEnv(base);
  const repo = makeRepo(path.join(base, 'repo'), env, files);
  const watched = watchedGroup(t, { environment: env, ...options });
  watched.group.add(repo);
  await watched.started();
  return { env, repo, ...watched };
}

for (const backend of BACKENDS) {
  describe(`reads (${backend})`, { concurrency: true }, () => {
    it('a burst of 1,000 writes gives at most 2 reads and one update', async (t) => {
      const { repo, reads, updates, settle } = await startedRepo(t, { backend });
      const readsBefore = reads.length;
      const updatesBefore = updates.length;
      for (let i = 0; i < 1000; i++) fs.writeFileSync(path.join(repo, `f${i % 100}.txt`), `${i}\n`);
      assert.ok(await waitFor(() => updates.length > updatesBefore, { timeout: 30000 }));
      await settle();
      assert.ok(reads.length - readsBefore <= 2, `${reads.length - readsBefore} reads`);
      assert.equal(updates.length - updatesBefore, 1);
      assert.equal(updates.at(-1).result.state.dirtyCount, 100);
    });

    it('nothing is read when nothing changes, and a plain git status of another tool emits nothing', async (t) => {
      const { env, repo, reads, updates } = await startedRepo(t, { backend });
      const readsBefore = reads.length;
      await sleep(1500);
      assert.equal(reads.length, readsBefore, 'no read while idle');
      // Touching a file makes git status refresh and rewrite the index.
      const file = path.join(repo, 'a.txt');
      const later = new Date(Date.now() + 5000);
      fs.utimesSync(file, later, later);
      await sleep(300);
      const updatesBefore = updates.length;
      const readsAtStatus = reads.length;
      git(repo, env, 'status');
      await sleep(2000);
      assert.equal(updates.length, updatesBefore);
      assert.ok(reads.length > readsAtStatus, 'git status rewrote the index, which was read again');
    });

    it('ignored paths are neither read for nor watched', async (t) => {
      const base = tempDir(t);
      const env = gitEnv(base);
      const repo = makeRepo(path.join(base, 'repo'), env, { 'a.txt': 'a\n', '.gitignore': 'build/\n' });
      fs.mkdirSync(path.join(repo, 'build', 'deep'), { recursive: true });
      const watched = watchedGroup(t, { environment: env, backend, ignore: ['build'] });
      watched.group.add(repo);
      await watched.started();
      const readsBefore = watched.reads.length;
      fs.writeFileSync(path.join(repo, 'build', 'deep', 'out.o'), 'x');
      fs.writeFileSync(path.join(repo, 'build', 'out.o'), 'x');
      await sleep(1500);
      assert.equal(watched.reads.length, readsBefore);
    });

    it('directories made after the start, one or several at once, are watched for later writes too', async (t) => {
      const { repo, nextUpdate } = await startedRepo(t, { backend });
      const paths = [];
      for (const dir of ['later', 'deep/l0/l1', 'deep/l0/l1/m0/m1']) {
        fs.mkdirSync(path.join(repo, dir), { recursive: true });
        fs.writeFileSync(path.join(repo, dir, 'one.txt'), '1\n');
        assert.ok(await nextUpdate(), `${dir}: made`);
        await sleep(800); // past the rest, so the next write is read on its own
        fs.writeFileSync(path.join(repo, dir, 'two.txt'), '2\n');
        // Well within the safety read, which would find it too.
        const update = await nextUpdate(10000);
        assert.ok(update, `${dir}: the write in the new directory was seen`);
        paths.push(`${dir}/one.txt`, `${dir}/two.txt`);
        assert.deepEqual(update.result.state.paths, paths.slice().sort());
      }
    });

    it('close() and an abort release every watch', countsWatches, async (t) => {
      for (const how of ['close', 'abort']) {
        const base = tempDir(t);
        const env = gitEnv(base);
        const repo = makeRepo(path.join(base, 'repo'), env, { 'a.txt': 'a\n' });
        for (let i = 0; i < 20; i++) fs.mkdirSync(path.join(repo, `d${i}`, 'e'), { recursive: true });
        const held = inotifyWatchCount();
        const controller = new AbortController();
        const group = watchWorktrees({ environment: env, backend, signal: controller.signal, read: readWorktreeState });
        const closed = new Promise((resolve) => group.once('close', resolve));
        group.add(repo);
        await group.refresh(repo);
        // refresh() reads without waiting for the watches.
        assert.ok(await waitFor(() => inotifyWatchCount() >= held + 41, { timeout: 10000 }), `${how}: the tree is watched`);
        if (how === 'close') await group.close();
        else controller.abort();
        await closed;
        assert.ok(await waitFor(() => inotifyWatchCount() === held, { timeout: 10000 }), `${how}: ${inotifyWatchCount()} left, ${held} before`);
      }
    });
  });
}

describe('pause, resume and refresh', () => {
  it('while paused nothing is read; resume reads what changed, once', async (t) => {
    const { repo, reads, updates, group, nextUpdate } = await startedRepo(t);
    group.pause();
    const readsBefore = reads.length;
    fs.writeFileSync(path.join(repo, 'a.txt'), 'while paused\n');
    await sleep(1500);
    assert.equal(reads.length, readsBefore);
    const updatesBefore = updates.length;
    group.resume();
    const update = await nextUpdate();
    assert.equal(update.cause, 'change');
    assert.equal(update.result.state.dirtyCount, 1);
    await sleep(1000);
    assert.equal(updates.length, updatesBefore + 1);
  });

  it('refresh reads now, also while paused, and updates only on change', async (t) => {
    const { repo, updates, group, nextUpdate } = await startedRepo(t);
    group.pause();
    const updatesBefore = updates.length;
    const same = await group.refresh(repo);
    assert.equal(same.state.dirtyCount, 0);
    assert.equal(updates.length, updatesBefore, 'an unchanged refresh gives no update');
    fs.writeFileSync(path.join(repo, 'b.txt'), 'b\n');
    const changed = await group.refresh(repo);
    assert.equal(changed.state.dirtyCount, 1);
    const update = await nextUpdate();
    assert.equal(update.cause, 'refresh');
    assert.equal(update.result, changed);
  });

  // The set-up walk runs on libuv's pool; here two reads of FIFOs that nobody writes hold
  // both its threads until the case is over. The module's reads do not need the pool.
  it('the first update and refresh() come while the thread pool is held', async (t) => {
    const base = tempDir(t);
    const env = gitEnv(base);
    const repo = makeRepo(path.join(base, 'repo'), env, { 'a.txt': 'a\n' });
    const fifos = [0, 1].map((i) => path.join(base, `fifo-${i}`));
    for (const fifo of fifos) execFileSync('mkfifo', [fifo]);
    const source = `
      const fs = require('node:fs');
      const assert = require('node:assert/strict');
      const { watchWorktrees } = require(process.env.WATCH);
      const { readWorktreeState } = require(process.env.OSTREL_GIT_MODULE);
      const { repo, env, fifos } = JSON.parse(process.env.CASE);
      const held = fifos.map((fifo) => fs.promises.readFile(fifo));
      const within = (promise, what) => {
        let timer;
        const bound = new Promise((_, reject) => {
          timer = setTimeout(() => reject(new Error(what + ' still pending after 15 s')), 15000);
        });
        return Promise.race([promise, bound]).finally(() => clearTimeout(timer));
      };
      const poolHeld = () => new Promise((resolve, reject) => {
        const timer = setTimeout(resolve, 200);
        fs.stat('/', () => {
          clearTimeout(timer);
          reject(new Error('the thread pool was free'));
        });
      });
      (async () => {
        const group = watchWorktrees({ environment: env, read: readWorktreeState });
        try {
          await poolHeld();
          const first = new Promise((resolve) => group.once('update', resolve));
          group.add(repo);
          assert.equal((await within(first, 'the first update')).cause, 'initial');
          assert.equal((await within(group.refresh(repo), 'refresh()')).state.dirtyCount, 0);
          await poolHeld();
        } finally {
          group.close();
          for (const fifo of fifos) fs.closeSync(fs.openSync(fifo, 'w'));
          await Promise.all(held);
        }
        console.log('host: ok');
      })();
    `;
    const outcome = await runNode(source, {
      env: { UV_THREADPOOL_SIZE: '2', WATCH: path.join(root, 'watch.js'), CASE: JSON.stringify({ repo, env, fifos }) },
      timeout: 60000,
    });
    assertHostOk(outcome);
  });

  it('refresh of a directory not watched rejects, and remove() rejects a waiting refresh', async (t) => {
    const { repo, group } = await startedRepo(t);
    await assert.rejects(group.refresh(path.join(repo, 'elsewhere')), { code: 'ERR_OSTREL_NOT_WATCHED' });
    group.pause();
    const other = tempDir(t);
    group.add(other);
    const waiting = group.refresh(other);
    assert.equal(group.remove(other), true);
    await assert.rejects(waiting, { name: 'AbortError' });
    assert.equal(group.remove(other), false);
  });
});

describe('directories of one worktree', () => {
  it('a subdirectory added beside its worktree shares it: one read and one update a change', async (t) => {
    const base = tempDir(t);
    const env = gitEnv(base);
    fs.mkdirSync(path.join(base, 'repo', 'src'), { recursive: true });
    const repo = makeRepo(path.join(base, 'repo'), env, { 'a.txt': 'a\n', 'src/b.txt': 'b\n' });
    const src = path.join(repo, 'src');
    const { group, reads, updates, nextUpdate, settle } = watchedGroup(t, { environment: env });
    group.add(repo);
    group.add(src);
    assert.ok(await nextUpdate());
    await settle(800);
    assert.equal(updates.length, 1, 'one first update');
    assert.deepEqual([group.has(repo), group.has(src), group.size], [true, true, 2]);

    const readsBefore = reads.length;
    fs.writeFileSync(path.join(src, 'b.txt'), 'edited\n');
    const edited = await nextUpdate();
    await settle(800);
    assert.equal(updates.length, 2, 'one update for the change');
    assert.equal(reads.length - readsBefore, 1, 'one read for the change');
    assert.equal(edited.result.state.dirtyCount, 1);

    // Removing one of its directories leaves the worktree watched under the other.
    assert.equal(group.remove(edited.directory), true);
    const left = edited.directory === repo ? src : repo;
    assert.equal((await group.refresh(left)).state.dirtyCount, 1);
    fs.writeFileSync(path.join(repo, 'a.txt'), 'edited\n');
    const later = await nextUpdate();
    assert.equal(later.directory, left);
    assert.equal(later.result.state.dirtyCount, 2);
  });

  it('a nested repository is a worktree of its own', async (t) => {
    const base = tempDir(t);
    const env = gitEnv(base);
    const repo = makeRepo(path.join(base, 'repo'), env, { 'a.txt': 'a\n', '.gitignore': 'inner/\n' });
    const inner = makeRepo(path.join(repo, 'inner'), env, { 'i.txt': 'i\n' });
    const { group, started, nextUpdate } = watchedGroup(t, { environment: env });
    group.add(repo);
    group.add(inner);
    await started(2);
    fs.writeFileSync(path.join(inner, 'i.txt'), 'edited\n');
    const update = await nextUpdate();
    assert.equal(update.directory, inner);
    assert.equal(update.result.state.dirtyCount, 1);
  });
});

describe('a worktree that vanishes', () => {
  it('reports its error once and is found again when it comes back', async (t) => {
    const { env, repo, updates, nextUpdate } = await startedRepo(t);
    fs.rmSync(repo, { recursive: true });
    const gone = await nextUpdate();
    assert.equal(gone.result.error.kind, 'missing_worktree');
    await sleep(3000);
    assert.equal(updates.at(-1), gone, 'the error is given once');
    makeRepo(repo, env, { 'back.txt': 'back\n' });
    const back = await nextUpdate();
    assert.ok(back, 'the return was seen');
    assert.equal(back.result.state.dirtyCount, 0);
    // Watched again, not only polled.
    await sleep(800);
    fs.writeFileSync(path.join(repo, 'back.txt'), 'edited\n');
    const edited = await nextUpdate(20000);
    assert.equal(edited.source, 'events');
    assert.equal(edited.result.state.dirtyCount, 1);
  });

  it('a path that is no directory is reported once and only looked at, never read again', countsWatches, async (t) => {
    const base = tempDir(t);
    const env = gitEnv(base);
    const repo = makeRepo(path.join(base, 'repo'), env, { 'a.txt': 'a\n' });
    const held = inotifyWatchCount();
    const watched = watchedGroup(t, { environment: env });
    watched.group.add(path.join(repo, 'a.txt'));
    watched.group.add(path.join(repo, 'missing'));
    await watched.started(2);
    assert.deepEqual(watched.updates.map((u) => u.result.error?.kind), ['missing_worktree', 'missing_worktree']);
    await sleep(4500);
    assert.equal(watched.reads.length, 2);
    assert.equal(inotifyWatchCount(), held, 'the repository around them is not watched');
  });
});
