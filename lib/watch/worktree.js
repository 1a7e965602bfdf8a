'use strict';
// One watched worktree: its watches, the timers that turn events into reads, and the last
// result. Reads go through the thread's scheduler; the group hears of changes and modes.
const fs = require('node:fs/promises');
const path = require('node:path');
const { performance } = require('node:perf_hooks');
const { DirectoryWatches, LIMIT_CODES } = require('./directory_watches.js');
const { ParcelWatches } = require('./parcel_watches.js');
const { RecursiveWatch, NATIVE_RECURSION } = require('./recursive_watch.js');
const { findGitDirs, descendsGitDir, isStatusPath } = require('./git_dirs.js');
const fileSystem = require('./file_system.js');
const { watchBudget } = require('./budget.js');
const { readScheduler } = require('./scheduler.js');
const timing = require('./timing.js');
const { Slots } = require('./slots.js');

const RETURN_CHECK_MS = 2000;

// Worktrees of the thread setting up their watches at once. Each set-up is a dozen calls on
// libuv's pool before its walk; 300 at once had each call's completions land in one turn.
const setups = new Slots(8);

// The comparison key of a result: what makes two results the same for the application.
function resultKey(result) {
  if (result.state) return `state ${result.state.statusFingerprint}`;
  return `error ${result.error.kind} ${result.error.message}`;
}

// The walker where each directory needs a watch of its own (inotify); one recursive watch
// where the system watches trees (FSEvents allows a few hundred streams a process, not one
// per directory).
const treeWatch = (options) => (NATIVE_RECURSION ? new RecursiveWatch(options) : new DirectoryWatches(options));

const gitDirsKey = (dirs) => (dirs ? `${dirs.root}\0${dirs.gitDir}\0${dirs.commonDir}` : '');

async function isDirectory(directory) {
  try {
    return (await fs.stat(directory)).isDirectory();
  } catch {
    return false;
  }
}

// Resolves when `promise` settles or after `ms`, whichever is first.
function settledWithin(promise, ms) {
  let timer;
  const bound = new Promise((resolve) => {
    timer = setTimeout(resolve, ms);
  });
  return Promise.race([promise, bound]).finally(() => clearTimeout(timer));
}

const kindOf = (result) => (result === undefined ? undefined : result.state ? 'state' : result.error.kind);

function abortError(message) {
  const error = new Error(message);
  error.name = 'AbortError';
  error.code = 'ABORT_ERR';
  return error;
}

class WatchedWorktree {
  constructor(group, directory, high) {
    this.group = group;
    // The name its updates carry: the first of the directories added that it serves.
    this.directory = directory;
    this.names = new Set([directory]);
    this.root = null;
    this.high = high;
    this.result = undefined;
    this.key = undefined;
    this.mode = 'events';
    this.reason = null;
    this.vanished = false;
    this.watches = [];
    this.gitDirSets = []; // those of `watches` on the git dirs
    this.arming = false;
    this.readWhileArming = false;
    this.dotGitChanged = false;
    this.armed = null;
    this.armedFor = null;
    this.pendingSince = null;
    this.lastEventAt = 0;
    this.cancelQueued = null;
    this.reading = false;
    this.lastReadMs = 0;
    this.lastReadEnd = 0;
    this.restUntil = 0;
    this.pollInterval = undefined;
    this.timer = null;
    this.retryTimer = null;
    this.stopRetryOnFree = null;
    this.refreshWaiters = [];
    this.dueNow = false;
    this.closed = false;
  }

  // The first read waits for the watches, so that no change between the two goes unseen, but
  // only so long; a read made before they are all there is made again once they are.
  async start() {
    await settledWithin(this.arm(), timing.SETUP_WAIT_MS);
    this.enqueue();
  }

  // Sets up the watches for the worktree as it now is; a failure falls back to polling. A
  // call while one is running joins it.
  arm() {
    if (this.arming) return this.armed;
    this.arming = true;
    this.armed = setups.run(() => this.armWatches()).finally(() => {
      this.arming = false;
      if (this.readWhileArming && this.mode === 'events') this.dueNow = true;
      this.readWhileArming = false;
      // What was planned during the set-up (a fall back to polling, say) is planned anew.
      this.plan();
    });
    return this.armed;
  }

  async armWatches() {
    const { group } = this;
    if (this.closed) return undefined; // while it waited for a slot
    if (group.backend === 'polling') return this.fallBack('no_backend');
    // Missing, or not a directory: the read says so, and lookForReturn waits for it.
    if (!(await isDirectory(this.directory))) return undefined;
    if (await fileSystem.remoteFileSystemOf(this.directory)) return this.fallBack('network_fs');
    // The git dirs are found anew: a `.git` change before this needs no following of its own.
    this.dotGitChanged = false;
    const dirs = await findGitDirs(this.directory);
    if (this.closed) return undefined;
    if (dirs && this.root === null) {
      this.root = dirs.root;
      if (group.claim(this, dirs.root) !== this) return undefined;
    }
    // A group that just started is counting what the user's other processes left free.
    await watchBudget().measured();
    if (this.closed) return undefined;
    this.armedFor = gitDirsKey(dirs);
    const common = this.watchOptions();
    const sets = [];
    if (!dirs) {
      // Not (yet) a worktree: a `git init` here shows as a new `.git`.
      sets.push(new DirectoryWatches({ ...common, root: this.directory, descend: (rel) => rel === '', accept: () => true }));
    } else {
      const { ignored } = group;
      const inGit = (rel) => rel === '.git' || rel.endsWith('/.git') || rel.startsWith('.git/') || rel.includes('/.git/');
      const tree = {
        ...common,
        // `.git` itself made, removed or replaced: the git dirs' watches may be on an old one.
        onChange: (rel) => {
          if (rel === '.git') this.dotGitChanged = true;
          this.changed();
        },
        root: dirs.root,
        descend: (rel) => !inGit(rel) && !ignored(rel),
        accept: (rel) => rel === '.git' || (!inGit(rel) && !ignored(rel)),
      };
      sets.push(group.backend === 'parcel' ? new ParcelWatches({ ...tree, globs: group.globs }) : treeWatch(tree));
      this.gitDirSets = this.gitDirWatches(dirs);
      sets.push(...this.gitDirSets);
    }
    this.watches = sets;
    try {
      await Promise.all(sets.map((set) => set.start()));
    } catch {
      // watchFailed has seen it and fallen back.
      return undefined;
    }
    if (this.closed) this.releaseWatches();
    else if (this.mode === 'polling' && this.reason !== null) this.backToEvents();
    return undefined;
  }

  watchOptions() {
    return {
      budget: watchBudget(),
      onChange: () => this.changed(),
      onFailure: (error) => this.watchFailed(error),
    };
  }

  // The watches of the git dir and the common dir, not started.
  gitDirWatches(dirs) {
    // A lock file comes and goes around each of git's writes: no change yet, but a command
    // at work, so the read waits for it to be quiet too.
    const gitDir = {
      ...this.watchOptions(),
      descend: descendsGitDir,
      accept: (rel) => isStatusPath(rel) || rel.endsWith('.lock'),
      onChange: (rel) => (rel.endsWith('.lock') ? this.busy() : this.changed()),
    };
    const sets = [treeWatch({ ...gitDir, root: dirs.gitDir })];
    if (dirs.commonDir !== dirs.gitDir) sets.push(treeWatch({ ...gitDir, root: dirs.commonDir }));
    return sets;
  }

  releaseWatches() {
    const sets = this.watches;
    this.watches = [];
    this.gitDirSets = [];
    for (const set of sets) this.group.track(set.close());
  }

  watchFailed(error) {
    if (this.closed) return;
    this.fallBack(LIMIT_CODES.has(error.code) || error.code === 'budget' ? 'watch_limit' : 'watch_error');
  }

  fallBack(reason) {
    if (this.closed) return;
    this.releaseWatches();
    const already = this.mode === 'polling' && this.reason === reason;
    this.mode = 'polling';
    this.reason = reason;
    this.pollInterval = timing.nextPollInterval(undefined, this.lastReadMs, true);
    if (!already) this.group.modeChanged(this, 'polling', reason);
    if (reason === 'watch_limit' || reason === 'watch_error') this.retryLater();
    this.plan();
  }

  backToEvents() {
    this.mode = 'events';
    this.reason = null;
    this.group.modeChanged(this, 'events', null);
  }

  // Tries the watches again after a while, or as soon as another worktree gives some back.
  retryLater() {
    if (this.retryTimer) return;
    const retry = () => {
      this.clearRetry();
      if (this.closed || this.mode !== 'polling') return;
      // Other processes may have taken or given back watches since the budget was set.
      watchBudget().measure().then(() => this.arm()).then(() => {
        // What changed while polling and the watches were not there.
        if (this.mode === 'events') {
          this.dueNow = true;
          this.plan();
        }
      });
    };
    this.retryTimer = setTimeout(retry, timing.WATCH_RETRY_MS);
    this.stopRetryOnFree = watchBudget().onFreed(() => setImmediate(retry));
  }

  clearRetry() {
    clearTimeout(this.retryTimer);
    this.retryTimer = null;
    this.stopRetryOnFree?.();
    this.stopRetryOnFree = null;
  }

  // An event from a watch: read once they stop.
  changed() {
    if (this.closed) return;
    const now = Date.now();
    this.pendingSince ??= now;
    this.lastEventAt = now;
    if (!this.reading && !this.cancelQueued) this.plan();
  }

  // Git is writing: a read already waiting for quiet waits on (within the same 1 s bound).
  busy() {
    if (this.closed || this.pendingSince === null) return;
    this.lastEventAt = Date.now();
    if (!this.reading && !this.cancelQueued) this.plan();
  }

  // Arms the one timer for whatever comes next: a coalesced read, a poll, a safety read or a
  // look for a vanished directory. Nothing runs while paused but refreshes.
  plan() {
    clearTimeout(this.timer);
    this.timer = null;
    if (this.closed || this.reading || this.cancelQueued) return;
    if (this.refreshWaiters.length > 0) {
      this.enqueue();
      return;
    }
    // The first read is start()'s; later ones poll until the watches are there.
    if (this.arming && this.result === undefined) return;
    if (this.group.paused) return;
    if (this.dueNow) {
      this.enqueue();
      return;
    }
    const now = Date.now();
    if (this.pendingSince === null && this.vanished) {
      this.timer = setTimeout(() => this.lookForReturn(), RETURN_CHECK_MS);
      return;
    }
    let due;
    if (this.pendingSince !== null) due = Math.max(timing.coalescedDue(this.pendingSince, this.lastEventAt), this.restUntil);
    else if (this.mode === 'polling' || this.arming) {
      due = Math.max(this.lastReadEnd + (this.pollInterval ?? timing.POLL_MIN_MS), this.restUntil);
    }
    else due = this.lastReadEnd + timing.SAFETY_READ_MS;
    this.timer = setTimeout(() => {
      this.timer = null;
      this.enqueue();
    }, Math.max(0, due - now));
  }

  async lookForReturn() {
    this.timer = null;
    if (!(await isDirectory(this.directory))) {
      this.plan();
      return;
    }
    if (this.closed) return;
    if (this.mode === 'events') await this.arm();
    this.enqueue();
  }

  enqueue() {
    if (this.closed || this.reading || this.cancelQueued) return;
    clearTimeout(this.timer);
    this.timer = null;
    this.cancelQueued = readScheduler().submit({
      group: this.group,
      high: this.high || this.refreshWaiters.length > 0,
      since: this.pendingSince ?? Date.now(),
      run: () => this.read(),
    });
  }

  async read() {
    this.cancelQueued = null;
    if (this.closed) return;
    this.reading = true;
    if (this.arming) this.readWhileArming = true;
    const waiters = this.refreshWaiters;
    this.refreshWaiters = [];
    const hadEvents = this.pendingSince !== null;
    this.pendingSince = null;
    this.dueNow = false;
    let cause = 'poll';
    if (this.result === undefined) cause = 'initial';
    else if (waiters.length > 0) cause = 'refresh';
    else if (hadEvents) cause = 'change';
    const source = this.mode === 'events' && !this.vanished ? 'events' : 'polling';

    const started = performance.now();
    let result;
    try {
      result = await this.group.read(this.directory, this.group.environment);
    } catch (failure) {
      // Only a failure of the module's own layer rejects: nothing to compare, try again later.
      for (const waiter of waiters) waiter.reject(failure);
      this.reading = false;
      this.lastReadEnd = Date.now();
      this.restUntil = this.lastReadEnd + timing.restAfter(performance.now() - started);
      this.pollInterval ??= timing.POLL_MIN_MS;
      this.plan();
      return;
    }
    const readMs = performance.now() - started;
    this.reading = false;
    if (this.closed) {
      for (const waiter of waiters) waiter.resolve(result);
      return;
    }
    this.lastReadMs = readMs;
    this.lastReadEnd = Date.now();
    this.restUntil = this.lastReadEnd + timing.restAfter(readMs);

    const key = resultKey(result);
    const changed = key !== this.key;
    const previous = this.result;
    this.result = result;
    this.key = key;
    this.pollInterval = timing.nextPollInterval(this.pollInterval, readMs, changed || waiters.length > 0);
    if (changed) this.group.deliver({ directory: this.directory, result, previous, cause, source });
    for (const waiter of waiters) waiter.resolve(result);
    if (kindOf(previous) !== kindOf(result)) await this.followKindChange(previous, result);
    else if (this.dotGitChanged) await this.followGitDirs();
    this.plan();
  }

  // The directory vanished, came back, became a worktree or stopped being one: what to watch
  // has changed.
  async followKindChange(previous, result) {
    const missing = result.error?.kind === 'missing_worktree';
    if (missing) {
      this.vanished = true;
      this.releaseWatches();
      return;
    }
    const wasMissing = this.vanished;
    this.vanished = false;
    if (previous === undefined || this.mode !== 'events') return;
    // Back from vanishing, lookForReturn armed before reading.
    if (wasMissing && this.watches.length > 0) return;
    // A passing failure (a timeout under load, say) leaves the same git dirs: no new walk.
    if (this.watches.length > 0 && gitDirsKey(await findGitDirs(this.directory)) === this.armedFor) return;
    if (this.closed) return;
    this.releaseWatches();
    await this.arm();
  }

  // `.git` was made, removed or replaced but the result's kind did not change: the git dirs'
  // watches may be on a directory that is gone, at the same path as the new one (`rm -rf .git
  // && git init`), so they are made anew. Rare, and a handful of directories. What changed
  // between the read and the new watches is read once they are there.
  async followGitDirs() {
    // A set-up running may have found the git dirs before the change: a read after it follows.
    if (this.arming) return;
    this.dotGitChanged = false;
    if (this.mode !== 'events' || this.vanished) return;
    const dirs = await findGitDirs(this.directory);
    if (this.closed || this.mode !== 'events' || this.arming) return;
    if (!dirs || dirs.root !== this.root) {
      this.releaseWatches();
      await this.arm();
    } else {
      const old = this.gitDirSets;
      for (const set of old) this.group.track(set.close());
      const sets = this.gitDirWatches(dirs);
      this.watches = [...this.watches.filter((set) => !old.includes(set)), ...sets];
      this.gitDirSets = sets;
      this.armedFor = gitDirsKey(dirs);
      // A failure has fallen back through watchFailed.
      await Promise.all(sets.map((set) => set.start())).catch(() => {});
    }
    if (this.mode === 'events') this.dueNow = true;
  }

  setPriority(high) {
    this.high = high;
  }

  // Gives whether other names are left after `name` is removed; updates carry one of them.
  dropName(name) {
    this.names.delete(name);
    if (this.names.size === 0) return false;
    if (this.directory === name) [this.directory] = this.names;
    return true;
  }

  // Joined to the worktree that watches the same top level: stops, without a word, and gives
  // the refreshes that wait, for that one to serve.
  handOver() {
    const waiters = this.refreshWaiters;
    this.refreshWaiters = [];
    this.close();
    return waiters;
  }

  // Resolves with the result of a read that starts after this call.
  refresh() {
    return new Promise((resolve, reject) => {
      this.refreshWaiters.push({ resolve, reject });
      if (this.reading) return;
      // A queued read has not started: it serves this refresh, moved to the front.
      this.cancelQueued?.();
      this.cancelQueued = null;
      this.plan();
    });
  }

  resume() {
    if (this.mode === 'polling' || this.vanished) {
      this.pollInterval = timing.nextPollInterval(undefined, this.lastReadMs, true);
      if (this.result !== undefined && !this.vanished) this.dueNow = true;
    }
    this.plan();
  }

  close() {
    if (this.closed) return;
    this.closed = true;
    clearTimeout(this.timer);
    this.timer = null;
    this.clearRetry();
    this.cancelQueued?.();
    this.cancelQueued = null;
    this.releaseWatches();
    const waiters = this.refreshWaiters;
    this.refreshWaiters = [];
    for (const waiter of waiters) waiter.reject(abortError('The worktree is no longer watched'));
  }
}

module.exports = { WatchedWorktree, resultKey, abortError };
