'use strict';
// One recursive fs.watch for a whole tree, where the system watches trees itself (FSEvents on
// macOS): a stream per tree, however many directories it has. Not on Linux, where Node
// emulates it with a synchronous walk and a watch per file.
const fs = require('node:fs');
const path = require('node:path');

// Where a recursive watch is the system's own.
const NATIVE_RECURSION = process.platform === 'darwin' || process.platform === 'win32';

// The same contract as DirectoryWatches: `descend` is left to the system (it watches all),
// `accept` filters what reaches `onChange`. It takes no inotify budget.
class RecursiveWatch {
  constructor({ root, accept, onChange, onFailure }) {
    Object.assign(this, { root, accept, onChange, onFailure });
    this.watcher = null;
    this.closed = false;
  }

  async start() {
    if (this.closed) return;
    try {
      this.watcher = fs.watch(this.root, { recursive: true, persistent: true }, (_type, name) => this.event(name));
    } catch (error) {
      if (error.code === 'ENOENT' || error.code === 'ENOTDIR') return; // the read reports it
      throw this.fail(error);
    }
    this.watcher.on('error', (error) => this.fail(error));
  }

  event(name) {
    if (this.closed) return;
    const rel = name ? String(name).split(path.sep).join('/') : '';
    if (this.accept(rel)) this.onChange(rel);
  }

  fail(error) {
    const wasOpen = !this.closed;
    this.close();
    if (wasOpen) this.onFailure(Object.assign(error, { code: error.code ?? 'watch_error' }));
    return error;
  }

  close() {
    this.closed = true;
    this.watcher?.close();
    this.watcher = null;
  }
}

module.exports = { RecursiveWatch, NATIVE_RECURSION };
