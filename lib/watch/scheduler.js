'use strict';
// The thread's one queue of worktree reads, shared by every group, so that groups together
// leave the module's eight gits to the application's own calls too.

// A job: { group, high, since, run }. `group.concurrency` bounds the group's reads in flight;
// the thread runs at most the largest concurrency of its open groups, so two groups of four
// share four slots rather than taking all eight. `since` is when the worktree first changed
// without being read: the oldest is served first, `high` ones before all others.
class ReadScheduler {
  constructor() {
    this.waiting = new Set();
    this.running = 0;
    this.inFlight = new Map();
    this.groups = new Set();
  }

  register(group) {
    this.groups.add(group);
  }

  unregister(group) {
    this.groups.delete(group);
    for (const job of this.waiting) if (job.group === group) this.waiting.delete(job);
    this.pump();
  }

  limit() {
    let limit = 0;
    for (const group of this.groups) limit = Math.max(limit, group.concurrency);
    return limit;
  }

  // Queues `job`; its `run()` is called when a slot is free and must resolve when the read is
  // done. Gives a function that takes the job back out if it has not started.
  submit(job) {
    this.waiting.add(job);
    this.pump();
    return () => this.waiting.delete(job);
  }

  pick() {
    let best = null;
    for (const job of this.waiting) {
      if ((this.inFlight.get(job.group) ?? 0) >= job.group.concurrency) continue;
      if (!best || (job.high && !best.high) || (job.high === best.high && job.since < best.since)) best = job;
    }
    return best;
  }

  pump() {
    while (this.running < this.limit()) {
      const job = this.pick();
      if (!job) return;
      this.waiting.delete(job);
      this.running++;
      this.inFlight.set(job.group, (this.inFlight.get(job.group) ?? 0) + 1);
      Promise.resolve()
        .then(() => job.run())
        .catch(() => {})
        .finally(() => {
          this.running--;
          const left = this.inFlight.get(job.group) - 1;
          if (left === 0) this.inFlight.delete(job.group);
          else this.inFlight.set(job.group, left);
          this.pump();
        });
    }
  }
}

let threadScheduler = null;
// The scheduler of this thread.
function readScheduler() {
  threadScheduler ??= new ReadScheduler();
  return threadScheduler;
}

module.exports = { ReadScheduler, readScheduler };
