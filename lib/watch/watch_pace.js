'use strict';
// The thread's pace of adding and closing watches, shared by every worktree of every group:
// so many a turn of the event loop in all. Paced per worktree, 300 worktrees starting at once
// each took their share in the same turn.

// Adding a watch is one system call and a handle, about 12 µs; closing one about 4 µs. This
// many adds a turn keeps a turn near a millisecond.
const ADDS_PER_TURN = 100;
const CLOSE_COST = 1 / 3;

class WatchPace {
  constructor(perTurn = ADDS_PER_TURN) {
    this.perTurn = perTurn;
    this.jobs = [];
    this.scheduled = false;
    this.started = false;
  }

  // Calls `step(i)` for i from 0 to count - 1, a share of the thread's turns at a time, jobs
  // in the order they came; `cost` is each step's share of an add. A step that gives false
  // ends its job. Resolves when the job is done; rejects with what a step threw.
  run(count, step, cost = 1) {
    if (count === 0) return Promise.resolve();
    return new Promise((resolve, reject) => {
      this.jobs.push({ count, step, cost, next: 0, resolve, reject });
      this.schedule();
    });
  }

  schedule() {
    if (this.scheduled) return;
    this.scheduled = true;
    setImmediate(() => this.turn());
  }

  turn() {
    this.scheduled = false;
    // The thread's first fs.watch also sets up inotify and compiles Node's watcher code: a
    // turn of its own.
    let left = this.started ? this.perTurn : 1;
    this.started = true;
    while (left > 0 && this.jobs.length > 0) {
      const job = this.jobs[0];
      try {
        while (left > 0 && job.next < job.count) {
          left -= job.cost;
          if (job.step(job.next++) === false) job.next = job.count;
        }
      } catch (error) {
        this.jobs.shift();
        job.reject(error);
        continue;
      }
      if (job.next < job.count) break;
      this.jobs.shift();
      job.resolve();
    }
    if (this.jobs.length > 0) this.schedule();
  }
}

let threadPace = null;
// The pace of this thread.
function watchPace() {
  threadPace ??= new WatchPace();
  return threadPace;
}

module.exports = { WatchPace, watchPace, CLOSE_COST };
