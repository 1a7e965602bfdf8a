'use strict';
// What catches changes no watch sees: the safety read of a watched worktree, and polling on
// network file systems. The safety period and the file system's type are set for this file's
// process alone.
const { it } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { tempDir, gitEnv, makeRepo, sleep } = require('./fixtures.js');
const { BACKENDS, watchedGroup } = require('./watch_fixtures.js');
const timing = require('../../lib/watch/timing.js');
const fileSystem = require('../../lib/watch/file_system.js');

timing.SAFETY_READ_MS = 1500;
const remoteOf = fileSystem.remoteFileSystemOf;

for (const backend of BACKENDS) {
  it(`a write through a hard link outside the worktree is found by the safety read (${backend})`, async (t) => {
    const base = tempDir(t);
    const env = gitEnv(base);
    const repo = makeRepo(path.join(base, 'repo'), env, { 'a.txt': 'a\n' });
    // inotify reports a write to the watches of the directory it was made through.
    const outside = path.join(base, 'outside.txt');
    fs.linkSync(path.join(repo, 'a.txt'), outside);
    const { group, reads, updates, started, nextUpdate } = watchedGroup(t, { environment: env, backend });
    group.add(repo);
    await started();
    const before = reads.length;
    await sleep(2000);
    assert.ok(reads.length > before, 'a read without any event');
    assert.equal(updates.length, 1, 'which gives no update while nothing changed');
    fs.writeFileSync(outside, 'changed behind the watches\n');
    const update = await nextUpdate(20000);
    assert.ok(update, 'the change was found');
    assert.deepEqual([update.cause, update.source, update.result.state.dirtyCount], ['poll', 'events', 1]);
  });
}

it('a worktree on a network file system is polled from the start, and says so once', async (t) => {
  const base = tempDir(t);
  const env = gitEnv(base);
  const repo = makeRepo(path.join(base, 'repo'), env, { 'a.txt': 'a\n' });
  fileSystem.remoteFileSystemOf = async (directory) => (directory === repo ? 'nfs' : remoteOf(directory));
  t.after(() => {
    fileSystem.remoteFileSystemOf = remoteOf;
  });
  const { group, modes, started, nextUpdate } = watchedGroup(t, { environment: env });
  group.add(repo);
  await started();
  assert.deepEqual(modes, [{ directory: repo, mode: 'polling', reason: 'network_fs' }]);
  fs.writeFileSync(path.join(repo, 'a.txt'), 'edited\n');
  const update = await nextUpdate(20000);
  assert.deepEqual([update.cause, update.source, update.result.state.dirtyCount], ['poll', 'polling', 1]);
  assert.equal(modes.length, 1);
});
