'use strict';
// Repositories of the watch benchmark, made once and cached under bench/.cache/: many small
// worktrees (copies of one) and `deep`, 20,000 directories of 10 files.
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { hermeticEnv } = require('./repos.js');

const ROOT = path.join(__dirname, '.cache', 'watch-v1');
const FIXED_TIME = new Date('2020-01-01T00:00:00Z');

function git(dir, ...args) {
  const r = spawnSync('git', args, { cwd: dir, env: hermeticEnv(), maxBuffer: 1 << 28 });
  if (r.status !== 0) throw new Error(`git ${args.join(' ')} failed in ${dir}: ${r.stderr}`);
}

// `dirs` directories of `files` files each, grouped in folders of at most 1,000, committed,
// with old mtimes so that no index entry is racily clean.
function makeTree(dir, dirs, files) {
  fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(dir, { recursive: true });
  git(dir, 'init', '-q', '-b', 'main');
  for (let d = 0; d < dirs; d++) {
    const leaf = path.join(dir, `g${Math.floor(d / 1000)}`, `d${d}`);
    fs.mkdirSync(leaf, { recursive: true });
    for (let f = 0; f < files; f++) {
      const file = path.join(leaf, `f${f}.txt`);
      fs.writeFileSync(file, `${d} ${f}\n`);
      fs.utimesSync(file, FIXED_TIME, FIXED_TIME);
    }
  }
  git(dir, 'add', '-A');
  git(dir, 'commit', '-q', '-m', 'generated');
}

// `count` small worktrees of 50 directories each (about the shape measured for the goals:
// 26,500 watches for 500), as directories under the cache; made on first use.
function smallWorktrees(count) {
  const template = path.join(ROOT, 'small-template');
  if (!fs.existsSync(path.join(template, '.done'))) {
    makeTree(template, 50, 2);
    fs.writeFileSync(path.join(template, '.git', 'info', 'exclude'), '.done\n');
    fs.writeFileSync(path.join(template, '.done'), '');
  }
  const dirs = [];
  for (let i = 0; i < count; i++) {
    const dir = path.join(ROOT, 'small', String(i));
    if (!fs.existsSync(path.join(dir, '.done'))) {
      fs.rmSync(dir, { recursive: true, force: true });
      fs.cpSync(template, dir, { recursive: true, preserveTimestamps: true });
    }
    dirs.push(dir);
  }
  return dirs;
}

// `deep` (or a tenth of it for quick runs), made on first use.
function deepTree(dirs = 20000) {
  const dir = path.join(ROOT, `deep-${dirs}`);
  if (!fs.existsSync(path.join(dir, '.git', 'done'))) {
    makeTree(dir, dirs, 10);
    fs.writeFileSync(path.join(dir, '.git', 'done'), '');
  }
  return dir;
}

module.exports = { smallWorktrees, deepTree, ROOT };
