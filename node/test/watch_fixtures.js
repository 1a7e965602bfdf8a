'use strict';
// Fixtures of the watch tests: a group whose reads are counted and whose updates are
// collected, closed when the test ends, and the count of this process's inotify watches.
const fs = require('node:fs');
const { modulePath, sleep } = require('./fixtures.js');
const { watchWorktrees } = require('../../watch.js');
const { loadParcel } = require('../../lib/watch/parcel_watches.js');

const { readWorktreeState } = require(modulePath);

// Both backends where @parcel/watcher is installed (a development dependency), else ours.
const BACKENDS = loadParcel() ? ['fs.watch', 'parcel'] : ['fs.watch'];

// node:test options that skip where this process's inotify watches cannot be counted.
const countsWatches = fs.existsSync('/proc/self/fdinfo') ? {} : { skip: "needs a count of the process's inotify watches" };

// The inotify watches this process holds, whatever made them: fs.watch, Parcel, libuv.
function inotifyWatchCount() {
  let count = 0;
  for (const fd of fs.readdirSync('/proc/self/fdinfo')) {
    let text;
    try {
      text = fs.readFileSync(`/proc/self/fdinfo/${fd}`, 'utf8');
    } catch {
      continue; // closed while we looked
    }
    count += text.split('\n').filter((line) => line.startsWith('inotify wd:')).length;
  }
  return count;
}

// A group over `options` that counts its reads and records every update and mode change.
// `nextUpdate()` resolves with the next update not yet taken (null after `timeout` ms);
// `settle(ms)` waits until no update came for `ms`.
function watchedGroup(t, options = {}) {
  const reads = [];
  const updates = [];
  const modes = [];
  const group = watchWorktrees({
    ...options,
    read: (directory, environment) => {
      reads.push(directory);
      return readWorktreeState(directory, environment);
    },
  });
  t.after(() => group.close());
  group.on('update', (update) => updates.push(update));
  group.on('mode', (change) => modes.push(change));
  let taken = 0;
  async function nextUpdate(timeout = 30000) {
    const end = Date.now() + timeout;
    while (updates.length <= taken) {
      if (Date.now() > end) return null;
      await sleep(10);
    }
    return updates[taken++];
  }
  async function settle(ms = 1500) {
    for (let seen = -1; seen !== updates.length; ) {
      seen = updates.length;
      await sleep(ms);
    }
  }
  // Resolves once every worktree added so far gave its first update.
  async function started(count = 1) {
    while (updates.filter((u) => u.cause === 'initial').length < count) await sleep(10);
    taken = updates.length;
  }
  return { group, reads, updates, modes, nextUpdate, settle, started, since: () => updates.slice(taken) };
}

module.exports = { BACKENDS, countsWatches, inotifyWatchCount, watchedGroup, readWorktreeState };
