'use strict';
// The thread's budget of inotify watches, shared by every group, and the news that some of
// it was given back (worktrees that fell back to polling for want of watches try again).
const fs = require('node:fs');

function readLimit(file) {
  try {
    const value = Number.parseInt(fs.readFileSync(file, 'utf8'), 10);
    return Number.isSafeInteger(value) && value > 0 ? value : Infinity;
  } catch {
    return Infinity;
  }
}

// Half of the user's limit, so that other tools of the user keep watches too. The user
// namespace may set a lower one of its own.
function defaultBudget() {
  const limit = Math.min(
    readLimit('/proc/sys/fs/inotify/max_user_watches'),
    readLimit('/proc/sys/user/max_inotify_watches'),
  );
  return limit === Infinity ? Infinity : Math.floor(limit / 2);
}

class WatchBudget {
  constructor(total) {
    this.total = total;
    this.used = 0;
    this.listeners = new Set();
  }

  // Takes `count` watches if they fit; gives whether they did.
  reserve(count) {
    if (this.used + count > this.total) return false;
    this.used += count;
    return true;
  }

  release(count) {
    if (count > 0) this.used = Math.max(0, this.used - count);
  }

  // Told when a worktree is removed, so that those waiting for watches try again.
  freed() {
    for (const listener of [...this.listeners]) listener();
  }

  onFreed(listener) {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }
}

let threadBudget = null;
// The one budget of this thread (each worker thread has its own module instances).
function watchBudget() {
  threadBudget ??= new WatchBudget(defaultBudget());
  return threadBudget;
}

module.exports = { WatchBudget, watchBudget, defaultBudget };
