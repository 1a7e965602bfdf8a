'use strict';
// A group of watched worktrees: the object `watchWorktrees` gives.
const { EventEmitter } = require('node:events');
const path = require('node:path');
const { WatchedWorktree, abortError } = require('./worktree.js');
const { LatestUpdates } = require('./latest_updates.js');
const { compileIgnore, ignoreGlobs } = require('./ignore.js');
const { loadParcel } = require('./parcel_watches.js');
const { readScheduler } = require('./scheduler.js');
const { watchBudget } = require('./budget.js');

const MAX_CONCURRENCY = 8; // the module's own limit of gits at once
const BACKENDS = new Set(['auto', 'parcel', 'fs.watch', 'polling']);

function codedError(Type, code, message) {
  const error = new Type(message);
  error.code = code;
  return error;
}

function chooseBackend(backend) {
  if (!BACKENDS.has(backend)) {
    throw codedError(TypeError, 'ERR_INVALID_ARG_VALUE', `The "backend" option must be one of ${[...BACKENDS].join(', ')}`);
  }
  if (backend === 'parcel' && !loadParcel()) {
    throw codedError(Error, 'ERR_MODULE_NOT_FOUND', 'The "parcel" backend needs @parcel/watcher installed');
  }
  // Not Parcel when it merely happens to be installed: it misses directories made at once.
  return backend === 'auto' ? 'fs.watch' : backend;
}

function checkDirectory(directory) {
  if (typeof directory !== 'string' || directory === '') {
    throw codedError(TypeError, 'ERR_INVALID_ARG_TYPE', 'The "directory" argument must be a non-empty string');
  }
  return path.resolve(directory);
}

// The module's own read, loaded on first use so that a group can be made where only a
// replacement `read` exists.
const moduleRead = (directory, environment) => require('../../index.js').readWorktreeState(directory, environment);

class WorktreeGroup extends EventEmitter {
  constructor({ environment = process.env, signal, concurrency = 4, ignore = [], backend = 'auto', read = moduleRead } = {}) {
    super();
    if (!Number.isInteger(concurrency) || concurrency < 1 || concurrency > MAX_CONCURRENCY) {
      throw codedError(RangeError, 'ERR_OUT_OF_RANGE', `The "concurrency" option must be an integer from 1 to ${MAX_CONCURRENCY}`);
    }
    if (typeof read !== 'function') throw codedError(TypeError, 'ERR_INVALID_ARG_TYPE', 'The "read" option must be a function');
    if (signal !== undefined && !(signal instanceof AbortSignal)) {
      throw codedError(TypeError, 'ERR_INVALID_ARG_TYPE', 'The "signal" option must be an AbortSignal');
    }
    this.environment = environment;
    this.concurrency = concurrency;
    this.ignored = compileIgnore(ignore);
    this.globs = ignoreGlobs(ignore);
    this.backend = chooseBackend(backend);
    this.read = read;
    // Each directory added, to its worktree; the directories of one worktree share it.
    this.worktrees = new Map();
    this.roots = new Map();
    this.iterators = new Set();
    this.releasing = new Set();
    this.isPaused = false;
    this.closing = null;
    this.signal = signal;
    this.onAbort = () => this.close();
    readScheduler().register(this);
    // Aborted already: closed from the start, so that add() is refused at once.
    if (signal?.aborted) {
      this.close();
      return;
    }
    signal?.addEventListener('abort', this.onAbort, { once: true });
    if (this.backend !== 'polling') watchBudget().measure();
  }

  get closed() {
    return this.closing !== null;
  }

  get paused() {
    return this.isPaused;
  }

  get size() {
    return this.worktrees.size;
  }

  has(directory) {
    return this.worktrees.has(checkDirectory(directory));
  }

  // Starts watching `directory` (a worktree or any directory inside one); its first read
  // always gives an update. Adding it again only changes its priority; another directory of
  // a worktree already watched joins it once its worktree is known.
  add(directory, { priority = 'normal' } = {}) {
    const key = checkDirectory(directory);
    if (priority !== 'normal' && priority !== 'high') {
      throw codedError(TypeError, 'ERR_INVALID_ARG_VALUE', 'The "priority" option must be "normal" or "high"');
    }
    if (this.closed) throw codedError(Error, 'ERR_OSTREL_GROUP_CLOSED', 'The group is closed');
    const existing = this.worktrees.get(key);
    if (existing) {
      existing.setPriority(priority === 'high');
      return this;
    }
    const worktree = new WatchedWorktree(this, key, priority === 'high');
    this.worktrees.set(key, worktree);
    worktree.start().catch((error) => this.escalate(error));
    return this;
  }

  // Stops watching `directory`; gives whether it was watched.
  remove(directory) {
    const key = checkDirectory(directory);
    const worktree = this.worktrees.get(key);
    if (!worktree) return false;
    this.worktrees.delete(key);
    for (const iterator of this.iterators) iterator.drop(key);
    if (worktree.dropName(key)) return true;
    if (this.roots.get(worktree.root) === worktree) this.roots.delete(worktree.root);
    worktree.close();
    watchBudget().freed();
    return true;
  }

  // Reads `directory` now, also while paused, and resolves with the result; an update follows
  // as usual when it differs from the last one. Rejects when it is not watched or is removed
  // before the read.
  refresh(directory) {
    let key;
    try {
      key = checkDirectory(directory);
    } catch (error) {
      return Promise.reject(error);
    }
    const worktree = this.worktrees.get(key);
    if (!worktree) return Promise.reject(codedError(Error, 'ERR_OSTREL_NOT_WATCHED', 'The directory is not watched by this group'));
    return worktree.refresh();
  }

  // No reads until resume(); events are remembered and read then.
  pause() {
    this.isPaused = true;
  }

  resume() {
    if (!this.isPaused || this.closed) return;
    this.isPaused = false;
    for (const worktree of new Set(this.worktrees.values())) worktree.resume();
  }

  // Stops every worktree and resolves once every watch is released. Updates waiting in the
  // iterators are still given, then they end. Calling it again gives the same promise.
  close() {
    if (this.closing) return this.closing;
    this.signal?.removeEventListener('abort', this.onAbort);
    for (const worktree of new Set(this.worktrees.values())) worktree.close();
    this.worktrees.clear();
    this.roots.clear();
    readScheduler().unregister(this);
    for (const iterator of [...this.iterators]) iterator.end();
    watchBudget().freed();
    this.closing = Promise.all([...this.releasing]).then(() => {
      this.emit('close');
    });
    return this.closing;
  }

  [Symbol.asyncIterator]() {
    const iterator = new LatestUpdates(() => this.iterators.delete(iterator));
    if (this.closed) iterator.end();
    else this.iterators.add(iterator);
    return iterator;
  }

  // Internal, for the worktrees.

  // A worktree found its top level `root`: gives the worktree that watches it, `worktree`
  // itself unless another directory of it was added before, which then takes its names.
  claim(worktree, root) {
    const holder = this.roots.get(root);
    if (!holder || holder === worktree || holder.closed) {
      this.roots.set(root, worktree);
      return worktree;
    }
    for (const name of worktree.names) {
      holder.names.add(name);
      this.worktrees.set(name, holder);
    }
    if (worktree.high) holder.setPriority(true);
    const waiters = worktree.handOver();
    for (const { resolve, reject } of waiters) holder.refresh().then(resolve, reject);
    return holder;
  }

  deliver(update) {
    for (const iterator of this.iterators) iterator.push(update);
    this.safeEmit('update', update);
  }

  modeChanged(worktree, mode, reason) {
    this.safeEmit('mode', reason === null ? { directory: worktree.directory, mode } : { directory: worktree.directory, mode, reason });
  }

  // Watches that are let go of asynchronously (Parcel's), awaited by close().
  track(releasing) {
    if (!releasing || typeof releasing.then !== 'function') return;
    this.releasing.add(releasing);
    releasing.finally(() => this.releasing.delete(releasing));
  }

  // A listener that throws is the application's fault: it surfaces as an uncaught exception,
  // as it would from any emitter, without leaving a worktree half-updated.
  safeEmit(name, value) {
    try {
      this.emit(name, value);
    } catch (error) {
      this.escalate(error);
    }
  }

  escalate(error) {
    process.nextTick(() => {
      throw error;
    });
  }
}

if (Symbol.asyncDispose) {
  WorktreeGroup.prototype[Symbol.asyncDispose] = function dispose() {
    return this.close();
  };
}

module.exports = { WorktreeGroup, abortError, MAX_CONCURRENCY };
