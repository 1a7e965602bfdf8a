'use strict';
// Finds git working trees under a root directory.
const fs = require('node:fs');
const path = require('node:path');
const { readPseudoMounts } = require('./mounts.js');
const { decodeUtf8 } = require('./escape.js');

// A directory holding a `.git` entry (a directory, or a file for linked worktrees and
// submodules) is a working tree. The walk goes on below it to find nested ones, but never
// into `.git` itself or into `node_modules`, which can hold thousands of vendored repositories.
const SKIPPED = new Set(['.git', 'node_modules']);
const GIT = Buffer.from('.git');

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

const byPath = (a, b) => compareSegments(a.segments, b.segments);

// Node's text is "EACCES: permission denied, scandir '/x'"; the path is printed anyway.
const reason = (error) => String(error?.message ?? error).replace(/, scandir .*$/s, '');

// Resolves with { worktrees, unreadable, pseudo, undecodable }, each a list of paths joined onto root in
// walk order (a parent before what is inside it, siblings by name):
// - worktrees: the working trees;
// - unreadable: [{ directory, reason }] for directories below root that could not be read
//   (they are left out, the walk goes on);
// - pseudo: [{ directory, type }] for mount points of pseudo file systems, not entered;
// - undecodable: [{ parent, name }] for directories whose name (a Buffer) is not UTF-8, not
//   entered: a path given as text could not name them, nor any worktree inside.
// Rejects only when root itself cannot be read. Symbolic links found during the walk are
// never followed; root itself may be one, and is walked even on a pseudo file system.
// `readdir`, `realpath` and `pseudoMounts` (Map of real mount point -> type) are replaceable
// for tests; `onProgress` gets { directories, worktrees } counts.
async function findWorktrees(
  root,
  {
    readdir = fs.promises.readdir,
    realpath = fs.promises.realpath,
    pseudoMounts = readPseudoMounts(),
    onProgress = () => {},
  } = {},
) {
  const found = [];
  const unreadable = [];
  const pseudo = [];
  const undecodable = [];
  let directories = 0;
  // The real path of root; below it the walk follows no link, so joining segments onto it
  // gives real paths to compare with the mount points.
  let realRoot = null;

  async function visit(segments) {
    // Names as bytes: decoded by Node, a name that is not UTF-8 would come back with U+FFFD and
    // name another directory, or none.
    const entries = await readdir(path.join(root, ...segments), { withFileTypes: true, encoding: 'buffer' });
    directories++;
    if (entries.some((entry) => entry.name.equals(GIT))) found.push(segments);
    onProgress({ directories, worktrees: found.length });
    // Dirent types come from lstat semantics: a symbolic link to a directory is not a directory.
    const children = [];
    for (const entry of entries) {
      if (!entry.isDirectory()) continue;
      const name = decodeUtf8(entry.name);
      if (name === null) {
        undecodable.push({ segments, name: entry.name });
        continue;
      }
      if (SKIPPED.has(name)) continue;
      const child = [...segments, name];
      const type = realRoot === null ? undefined : pseudoMounts.get(path.join(realRoot, ...child));
      if (type === undefined) children.push(child);
      else pseudo.push({ segments: child, type });
    }
    return children;
  }

  if (pseudoMounts.size > 0) {
    // Where root cannot be resolved, its own read below fails too.
    realRoot = await realpath(root).catch(() => null);
  }
  const queue = await visit([]);
  await new Promise((resolve) => {
    let active = 0;
    const pump = () => {
      while (active < CONCURRENT_READS && queue.length > 0) {
        active++;
        const segments = queue.pop();
        visit(segments)
          .then(
            (children) => {
              for (const child of children) queue.push(child);
            },
            (error) => {
              unreadable.push({ segments, reason: reason(error) });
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

  const joined = (segments) => path.join(root, ...segments);
  found.sort(compareSegments);
  return {
    worktrees: found.map(joined),
    unreadable: unreadable.sort(byPath).map(({ segments, reason }) => ({ directory: joined(segments), reason })),
    pseudo: pseudo.sort(byPath).map(({ segments, type }) => ({ directory: joined(segments), type })),
    undecodable: undecodable.sort((a, b) => byPath(a, b) || Buffer.compare(a.name, b.name)).map(({ segments, name }) => ({ parent: joined(segments), name })),
  };
}

module.exports = { findWorktrees };
