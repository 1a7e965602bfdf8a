'use strict';
// How many inotify watches the user's processes hold: the kernel counts them against one
// limit per user and namespace but publishes no total, so they are counted in /proc.
const fs = require('node:fs/promises');

// /proc entries are read a few at a time, on libuv's pool like any file, so that a count
// never holds the event loop.
const PARALLEL = 4;

async function ownUserNamespace() {
  try {
    return await fs.readlink('/proc/self/ns/user');
  } catch {
    return null;
  }
}

// The watches of one process, or 0 when it is another user's, of another user namespace
// (which counts against that namespace's limit, not ours), or gone.
async function watchesOf(pid, uid, namespace) {
  const base = `/proc/${pid}`;
  try {
    if ((await fs.stat(base)).uid !== uid) return 0;
    if (namespace !== null && (await fs.readlink(`${base}/ns/user`)) !== namespace) return 0;
    let count = 0;
    for (const fd of await fs.readdir(`${base}/fd`)) {
      const target = await fs.readlink(`${base}/fd/${fd}`).catch(() => '');
      if (target !== 'anon_inode:inotify') continue;
      const text = await fs.readFile(`${base}/fdinfo/${fd}`, 'latin1').catch(() => '');
      for (let i = text.indexOf('inotify wd:'); i !== -1; i = text.indexOf('inotify wd:', i + 1)) count++;
    }
    return count;
  } catch {
    return 0;
  }
}

// Resolves with the watches held by this user's processes in this user namespace, this one
// included, or null where /proc cannot say. Processes we may not look into count as none.
async function heldWatches() {
  if (typeof process.getuid !== 'function') return null;
  let names;
  try {
    names = (await fs.readdir('/proc')).filter((name) => /^\d+$/.test(name));
  } catch {
    return null;
  }
  const uid = process.getuid();
  const namespace = await ownUserNamespace();
  let total = 0;
  let next = 0;
  const worker = async () => {
    while (next < names.length) {
      // Not `total += await`: that would add to the total read before the wait.
      const count = await watchesOf(names[next++], uid, namespace);
      total += count;
    }
  };
  await Promise.all(Array.from({ length: PARALLEL }, worker));
  return total;
}

module.exports = { heldWatches };
