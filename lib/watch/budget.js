'use strict';
// The thread's budget of inotify watches, shared by every group, and the news that some of
// it was given back (worktrees that fell back to polling for want of watches try again).
const fs = require('node:fs');
const { heldWatches } = require('./held_watches.js');

function readLimit(file) {
  try {
    const value = Number.parseInt(fs.readFileSync(file, 'utf8'), 10);
    return Number.isSafeInteger(value) && value > 0 ? value : Infinity;
  } catch {
    return Infinity;
  }
}

// The user's limit. The user namespace may set a lower one of its own.
function watchLimit() {
  return Math.min(readLimit('/proc/sys/fs/inotify/max_user_watches'), readLimit('/proc/sys/user/max_inotify_watches'));
}

// At most half of the limit and half of what the user's processes left free, so that other
// tools of the user keep watches too, also those started after us.
function budgetTotal(limit, used, held) {
  const half = Math.floor(limit / 2);
  if (held === null) return half;
  return Math.min(half, used + Math.floor(Math.max(0, limit - held) / 2));
}

class WatchBudget {
  // `count` resolves with the watches the user's processes hold (ours among them), or null.
  constructor(limit, count = heldWatches) {
    this.limit = limit;
    this.total = budgetTotal(limit, 0, null);
    this.used = 0;
    this.count = count;
    this.measuring = null;
    this.listeners = new Set();
  }

  // Sets the total from what is free now; resolves when it is set. Calls while a count runs
  // share it. Watches already taken are kept even when the new total is lower.
  measure() {
    if (this.limit === Infinity) return Promise.resolve();
    this.measuring ??= this.count()
      .then(
        (held) => {
          this.total = budgetTotal(this.limit, this.used, held);
        },
        () => {},
      )
      .finally(() => {
        this.measuring = null;
      });
    return this.measuring;
  }

  // Resolves once a count running now, if any, has set the total.
  measured() {
    return this.measuring ?? Promise.resolve();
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
  threadBudget ??= new WatchBudget(watchLimit());
  return threadBudget;
}

module.exports = { WatchBudget, watchBudget, budgetTotal };
