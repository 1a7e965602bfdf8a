'use strict';
// One fs.watch per directory of a tree: the walker backend. Node's own recursive fs.watch on
// Linux walks synchronously, watches every file and loses writes after a failed add.
const fs = require('node:fs');
const fsp = require('node:fs/promises');
const path = require('node:path');
const { listDirectories, join } = require('./tree_walk.js');
const { watchPace, CLOSE_COST } = require('./watch_pace.js');

const LIMIT_CODES = new Set(['ENOSPC', 'EMFILE', 'ENFILE']);

class WatchLimitError extends Error {
  constructor(message, code) {
    super(message);
    this.code = code;
  }
}

// Watches `root` and the directories below it that `descend` admits. `onChange(rel)` hears of
// every change of a path that `accept` admits; `onFailure(error)` once, when the kernel or
// the budget has no more watches (error.code ENOSPC, EMFILE, ENFILE or 'budget'), after which
// the set holds nothing. Each watch costs one unit of `budget`.
class DirectoryWatches {
  constructor({ root, descend, accept, onChange, onFailure, budget }) {
    this.root = root;
    this.descend = descend;
    this.accept = accept;
    this.onChange = onChange;
    this.onFailure = onFailure;
    this.budget = budget;
    this.watchers = new Map();
    this.checking = new Set();
    this.closed = false;
  }


  // Resolves once the tree is watched; rejects with a WatchLimitError when it does not fit,
  // having released what it took.
  async start() {
    await this.watchTree('');
  }

  async watchTree(start) {
    const remaining = this.budget.total - this.budget.used;
    const { directories, over } = await listDirectories(this.root, { start, descend: this.descend, limit: remaining });
    if (this.closed) return;
    if (over || !this.budget.reserve(directories.length)) {
      throw this.fail(new WatchLimitError('the watch budget is spent', 'budget'));
    }
    let reserved = directories.length;
    try {
      await watchPace().run(directories.length, (i) => {
        if (this.closed) return false;
        const added = this.add(directories[i]);
        reserved--;
        if (!added) this.budget.release(1);
        return true;
      });
    } finally {
      this.budget.release(reserved);
    }
  }

  // Gives whether a new watch was added; throws a WatchLimitError after releasing all.
  add(rel) {
    if (this.watchers.has(rel)) return false;
    let watcher;
    try {
      watcher = fs.watch(path.join(this.root, rel), { persistent: true }, (type, name) => this.event(rel, type, name));
    } catch (error) {
      if (LIMIT_CODES.has(error.code)) throw this.fail(new WatchLimitError(error.message, error.code));
      return false; // gone or closed to us since the walk: its parent's watch reports it
    }
    // The watched directory was removed, or the kernel dropped the watch.
    watcher.on('error', () => this.forget(rel));
    this.watchers.set(rel, watcher);
    return true;
  }

  event(dirRel, type, name) {
    if (this.closed) return;
    const rel = name ? join(dirRel, name) : dirRel;
    if (this.accept(rel)) this.onChange(rel);
    // A new directory needs its own watch, a removed one gives its watches back.
    if (type === 'rename' && name && this.descend(rel)) this.check(rel);
  }

  check(rel) {
    if (this.checking.has(rel)) return;
    this.checking.add(rel);
    fsp.lstat(path.join(this.root, rel)).then(
      (stats) => {
        this.checking.delete(rel);
        if (this.closed) return;
        if (stats.isDirectory()) {
          if (!this.watchers.has(rel)) this.watchTree(rel).catch(() => {});
        } else this.forget(rel);
      },
      () => {
        this.checking.delete(rel);
        if (!this.closed) this.forget(rel);
      },
    );
  }

  // Drops the watches of `rel` and everything below it. Only a watched directory has watched
  // ones below it, so a removed file costs no look through all of them.
  forget(rel) {
    if (rel !== '' && !this.watchers.has(rel)) return;
    const prefix = `${rel}/`;
    let count = 0;
    for (const [key, watcher] of this.watchers) {
      if (key === rel || key.startsWith(prefix) || rel === '') {
        watcher.close();
        this.watchers.delete(key);
        count++;
      }
    }
    this.budget.release(count);
  }

  fail(error) {
    const wasOpen = !this.closed;
    this.close();
    if (wasOpen) this.onFailure(error);
    return error;
  }

  // Resolves once every watch is closed, at the thread's pace: 20,000 at once would hold the
  // loop for 70 ms.
  close() {
    if (this.closed) return this.closing;
    this.closed = true;
    const watchers = [...this.watchers.values()];
    this.watchers.clear();
    this.budget.release(watchers.length);
    this.closing = watchPace().run(watchers.length, (i) => watchers[i].close(), CLOSE_COST);
    return this.closing;
  }
}

module.exports = { DirectoryWatches, WatchLimitError, LIMIT_CODES };
