'use strict';
// Which directories are the same one, however they are spelled or reached.
const fs = require('node:fs');
const path = require('node:path');

// Device and inode name a directory whatever the path (another spelling, a symbolic link, a
// bind mount). A directory that cannot be stat'ed is known by its absolute path only; its read
// reports why.
async function identity(directory, stat) {
  try {
    const { dev, ino } = await stat(directory, { bigint: true });
    return `${dev}:${ino}`;
  } catch {
    return `path:${path.resolve(directory)}`;
  }
}

// Resolves with { unique, repeats }: `directories` without the ones that are the same as an
// earlier one, in order, and [{ directory, first }] for each left out. `stat` is replaceable
// for tests.
async function dropRepeats(directories, { stat = fs.promises.stat } = {}) {
  const keys = await Promise.all(directories.map((directory) => identity(directory, stat)));
  const firsts = new Map();
  const unique = [];
  const repeats = [];
  directories.forEach((directory, index) => {
    const first = firsts.get(keys[index]);
    if (first === undefined) {
      firsts.set(keys[index], directory);
      unique.push(directory);
    } else repeats.push({ directory, first });
  });
  return { unique, repeats };
}

module.exports = { dropRepeats };
