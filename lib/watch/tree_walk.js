'use strict';
// Lists the directories of a tree without blocking the event loop: readdir calls run on
// libuv's pool a few at a time, so every turn of the loop handles a few directories' entries.
const fs = require('node:fs/promises');
const path = require('node:path');
const { Slots } = require('./slots.js');

// libuv's pool has four threads by default: more in flight only queue there, and more
// completions land in one turn of the loop. Four for the thread, not for each walk: 300
// worktrees walked at once had 1,200 in flight, and one turn took hundreds of completions.
const PARALLEL_READS = 4;
const reads = new Slots(PARALLEL_READS);

const join = (rel, name) => (rel === '' ? name : `${rel}/${name}`);

// Resolves with { directories, over }: the '/'-separated paths under `root` ('' for root
// itself) that `descend` admits, symbolic links not followed. Stops early with over: true
// once more than `limit` are found. A directory that cannot be read is listed but not
// entered (it may be gone by now, or closed to us); a missing root gives no directories.
function listDirectories(root, { start = '', descend = () => true, limit = Infinity } = {}) {
  const directories = [start];
  let next = 0;
  let active = 0;
  let over = false;
  return new Promise((resolve) => {
    const visit = (rel, entries) => {
      for (const entry of entries) {
        if (!entry.isDirectory()) continue;
        const child = join(rel, entry.name);
        if (!descend(child)) continue;
        directories.push(child);
        if (directories.length > limit) over = true;
      }
    };
    const pump = () => {
      while (active < PARALLEL_READS && next < directories.length && !over) {
        const rel = directories[next++];
        active++;
        reads
          .run(() => fs.readdir(path.join(root, rel), { withFileTypes: true }))
          .then(
            (entries) => visit(rel, entries),
            (error) => {
              if (rel === start && (error.code === 'ENOENT' || error.code === 'ENOTDIR')) directories.length = 0;
            },
          )
          .finally(() => {
            active--;
            pump();
          });
      }
      if (active === 0) resolve({ directories, over });
    };
    pump();
  });
}

module.exports = { listDirectories, join };
