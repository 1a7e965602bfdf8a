'use strict';
// The async iterator of a group: at most one waiting update per worktree, the latest, so a
// slow consumer skips states it never saw instead of queueing them without bound.

class LatestUpdates {
  constructor(detach) {
    this.pending = new Map();
    this.waiter = null;
    this.ended = false;
    this.detach = detach;
  }

  [Symbol.asyncIterator]() {
    return this;
  }

  // A newer update of a worktree replaces the waiting one but keeps its `previous`, the
  // result this consumer saw last, and its place in the line.
  push(update) {
    if (this.ended) return;
    if (this.waiter) {
      const { resolve } = this.waiter;
      this.waiter = null;
      resolve({ value: update, done: false });
      return;
    }
    const waiting = this.pending.get(update.directory);
    this.pending.set(update.directory, waiting ? { ...update, previous: waiting.previous } : update);
  }

  drop(directory) {
    this.pending.delete(directory);
  }

  // The group closed: what is waiting is still given, then the iteration ends.
  end() {
    this.ended = true;
    this.detach();
    if (this.waiter) {
      this.waiter.resolve({ value: undefined, done: true });
      this.waiter = null;
    }
  }

  next() {
    if (this.pending.size > 0) {
      const [directory, update] = this.pending.entries().next().value;
      this.pending.delete(directory);
      return Promise.resolve({ value: update, done: false });
    }
    if (this.ended) return Promise.resolve({ value: undefined, done: true });
    if (this.waiter) return this.waiter.promise;
    let resolve;
    const promise = new Promise((r) => {
      resolve = r;
    });
    this.waiter = { promise, resolve };
    return promise;
  }

  // `break` in a for await loop: this iterator stops; the group goes on.
  return() {
    this.pending.clear();
    this.end();
    return Promise.resolve({ value: undefined, done: true });
  }
}

module.exports = { LatestUpdates };
