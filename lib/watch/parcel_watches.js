'use strict';
// A worktree watched through @parcel/watcher, which walks and watches on its own thread.
const path = require('node:path');
const { listDirectories } = require('./tree_walk.js');
const { DirectoryWatches, WatchLimitError } = require('./directory_watches.js');

// @parcel/watcher when the application installed it, else null. Loaded once per thread.
let parcel;
function loadParcel() {
  if (parcel === undefined) {
    try {
      parcel = require('@parcel/watcher');
    } catch {
      parcel = null;
    }
  }
  return parcel;
}

// Its errors are plain texts of the system call's failure.
function limitCode(error) {
  const text = String(error?.message ?? error);
  if (/ENOSPC|No space left on device/i.test(text)) return 'ENOSPC';
  if (/EMFILE|Too many open files/i.test(text)) return 'EMFILE';
  return null;
}

// The same contract as DirectoryWatches. Parcel's watch count is not exposed, so the budget is
// charged with the directories counted before subscribing, which is what it watches.
// Parcel watches a new directory but not those made inside it before its watch came
// (`mkdir -p a/b/c` gives one event, for `a`, and writes in `b` and `c` go unseen): each new
// directory it reports is walked and watched as the walker does, beside Parcel's watches.
class ParcelWatches {
  constructor({ root, descend, accept, onChange, onFailure, budget, globs = [] }) {
    Object.assign(this, { root, descend, accept, onChange, onFailure, budget, globs });
    this.subscribing = null;
    this.charged = 0;
    this.closed = false;
    this.late = new DirectoryWatches({ root, descend, accept, onChange, budget, onFailure: (error) => this.fail(error) });
  }


  async start() {
    const remaining = this.budget.total - this.budget.used;
    const { directories, over } = await listDirectories(this.root, { descend: this.descend, limit: remaining });
    if (this.closed) return;
    if (over || !this.budget.reserve(directories.length)) {
      throw this.fail(new WatchLimitError('the watch budget is spent', 'budget'));
    }
    this.charged = directories.length;
    this.subscribing = loadParcel().subscribe(this.root, (error, events) => this.events(error, events), {
      // Not `.git` itself, which is reported when made or removed, but nothing in it; and
      // nothing of nested repositories' (`**/.git/**` would match the top `.git` too).
      ignore: ['.git/*', '*/**/.git', '*/**/.git/**', ...this.globs],
    });
    try {
      await this.subscribing;
    } catch (error) {
      throw this.fail(new WatchLimitError(String(error?.message ?? error), limitCode(error) ?? 'watch_error'));
    }
  }

  events(error, events) {
    if (this.closed) return;
    if (error) {
      this.fail(new WatchLimitError(String(error?.message ?? error), limitCode(error) ?? 'watch_error'));
      return;
    }
    let changed = null;
    for (const { path: file, type } of events) {
      const rel = path.relative(this.root, file).split(path.sep).join('/');
      // Created: a directory is watched below; deleted: what was watched below goes.
      if (type !== 'update' && rel !== '' && this.descend(rel)) this.late.check(rel);
      // `.git` itself goes first: the worktree looks at its git dirs again for it.
      if ((changed === null || rel === '.git') && this.accept(rel)) changed = rel;
    }
    if (changed !== null) this.onChange(changed);
  }

  fail(error) {
    const wasOpen = !this.closed;
    this.close();
    if (wasOpen) this.onFailure(error);
    return error;
  }

  // Resolves once Parcel has let go of its watches.
  close() {
    if (this.closed) return this.closing ?? Promise.resolve();
    this.closed = true;
    this.budget.release(this.charged);
    this.charged = 0;
    this.late.close();
    // A close during the subscribe waits for it, then lets go of what it made.
    this.closing = Promise.resolve(this.subscribing)
      .then((subscription) => subscription?.unsubscribe())
      .catch(() => {});
    return this.closing;
  }
}

module.exports = { ParcelWatches, loadParcel, limitCode };
