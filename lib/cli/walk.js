'use strict';
// Finds git working trees under a root directory.
const fs = require('node:fs');
const path = require('node:path');

// A directory holding a `.git` entry (a directory, or a file for linked worktrees and
// submodules) is a working tree. The walk goes on below it to find nested ones, but never
// into `.git` itself or into `node_modules`, which can hold thousands of vendored repositories.
const SKIPPED = new Set(['.git', 'node_modules']);

// Enough directory reads in flight to hide the file system's latency, few enough to stay far
// from the descriptor limit.
const CONCURRENT_READS = 16;

function compareSegments(a, b) {
  const length = Math.min(a.length, b.length);
  for (let i = 0; i < length; i++) {
    if (a[i] !== b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return a.length - b.length;
}

// Resolves with { worktrees, skipped }: the working trees as paths joined onto root, a parent
// before the trees inside it and siblings by name; and the number of directories below root
// that could not be read (they are left out, the walk goes on). Rejects only when root itself
// cannot be read. Symbolic links found during the walk are never followed; root itself may be one.
// `readdir` is replaceable for tests; `onProgress` gets { directories, worktrees } counts.
async function findWorktrees(root, { readdir = fs.promises.readdir, onProgress = () => {} } = {}) {
  const found = [];
  let directories = 0;
  let skipped = 0;

  async function visit(segments) {
    const entries = await readdir(path.join(root, ...segments), { withFileTypes: true });
    directories++;
    if (entries.some((entry) => entry.name === '.git')) found.push(segments);
    onProgress({ directories, worktrees: found.length });
    // Dirent types come from lstat semantics: a symbolic link to a directory is not a directory.
    return entries
      .filter((entry) => entry.isDirectory() && !SKIPPED.has(entry.name))
      .map((entry) => [...segments, entry.name]);
  }

  const queue = await visit([]);
  await new Promise((resolve) => {
    let active = 0;
    const pump = () => {
      while (active < CONCURRENT_READS && queue.length > 0) {
        active++;
        visit(queue.pop())
          .then(
            (children) => {
              for (const child of children) queue.push(child);
            },
            () => {
              skipped++;
            },
          )
          .finally(() => {
            active--;
            pump();
          });
      }
      if (active === 0 && queue.length === 0) resolve();
    };
    pump();
  });

  found.sort(compareSegments);
  return { worktrees: found.map((segments) => path.join(root, ...segments)), skipped };
}

module.exports = { findWorktrees };
