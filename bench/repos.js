'use strict';
// Deterministic benchmark repositories, generated once and cached under bench/.cache/.
// Files are written with fs, committed in one commit by a hermetic git, then changed.
// Every tracked file gets a fixed old mtime so that no index entry is racily clean:
// otherwise each status would re-hash files written in the same second as the index.

const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

// Bump when the generator changes; the cache directory is keyed by it.
const GENERATOR_VERSION = '3';
const CACHE_DIR = path.join(__dirname, '.cache');
const REPO_ROOT = path.join(CACHE_DIR, `repos-v${GENERATOR_VERSION}`);
const HOME_DIR = path.join(CACHE_DIR, 'home');
const FIXED_TIME = new Date('2020-01-01T00:00:00Z');

// tracked: fan-out of nested folders under src/ and files per leaf folder.
const PROFILES = {
  small: { fanout: [4, 5], filesPerDir: 10, modified: 5, staged: 3, added: 2, deleted: 2, untracked: 5, newDirs: 1 },
  medium: { fanout: [10, 10], filesPerDir: 100, modified: 100, staged: 10, added: 5, deleted: 5, untracked: 100, newDirs: 4 },
  large: {
    fanout: [10, 10, 10], filesPerDir: 100,
    modified: 1000, staged: 50, added: 20, deleted: 20, untracked: 5000, newDirs: 50,
  },
  // 200,000 untracked paths of 20 bytes each ("w/dNNNN/fNNNNNNN.txt"): about 4.6 MB of status output.
  wide: { fanout: [], filesPerDir: 100, modified: 0, staged: 0, added: 0, deleted: 0, untracked: 0, wide: 200000 },
};

const MANY_SMALL = 64;

function hermeticEnv(extra = {}) {
  const env = {
    PATH: process.env.PATH,
    HOME: HOME_DIR,
    GIT_CONFIG_NOSYSTEM: '1',
    LC_ALL: 'C',
    GIT_AUTHOR_NAME: 'Bench',
    GIT_AUTHOR_EMAIL: 'bench@example.invalid',
    GIT_AUTHOR_DATE: '2020-01-01T00:00:00Z',
    GIT_COMMITTER_NAME: 'Bench',
    GIT_COMMITTER_EMAIL: 'bench@example.invalid',
    GIT_COMMITTER_DATE: '2020-01-01T00:00:00Z',
    ...extra,
  };
  return env;
}

function git(dir, args, input) {
  const r = spawnSync('git', args, {
    cwd: dir, env: hermeticEnv(), input: input === undefined ? undefined : Buffer.from(input), maxBuffer: 1 << 30,
  });
  if (r.error) throw r.error;
  if (r.status !== 0) throw new Error(`git ${args.join(' ')} failed in ${dir}: ${r.stderr.toString()}`);
  return r.stdout;
}

// xorshift32: the same seed gives the same repository on every machine.
function makeRandom(seed) {
  let x = seed >>> 0 || 1;
  return () => {
    x ^= x << 13; x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5; x >>>= 0;
    return x / 4294967296;
  };
}

function pickDistinct(random, n, k, exclude = new Set()) {
  const picked = new Set();
  while (picked.size < k) {
    const i = Math.floor(random() * n);
    if (!exclude.has(i)) picked.add(i);
  }
  return [...picked].sort((a, b) => a - b);
}

function fileContent(random, name) {
  const lines = [name];
  const count = 2 + Math.floor(random() * 8);
  for (let i = 0; i < count; i++) lines.push(`line ${i} ${Math.floor(random() * 1e9).toString(36)}`);
  return lines.join('\n') + '\n';
}

function trackedPaths(profile) {
  const dirs = [''];
  for (const width of profile.fanout) {
    const next = [];
    for (const d of dirs) for (let i = 0; i < width; i++) next.push(`${d}d${i}/`);
    dirs.splice(0, dirs.length, ...next);
  }
  const paths = [];
  for (const d of dirs) for (let j = 0; j < profile.filesPerDir; j++) paths.push(`src/${d}f${j}.txt`);
  return paths;
}

function writeFile(root, rel, content, mtime) {
  const full = path.join(root, rel);
  try {
    fs.writeFileSync(full, content);
  } catch (e) {
    if (e.code !== 'ENOENT') throw e;
    fs.mkdirSync(path.dirname(full), { recursive: true });
    fs.writeFileSync(full, content);
  }
  if (mtime) fs.utimesSync(full, mtime, mtime);
}

// Builds one repository at dir from a profile; returns what git status should count.
function generate(dir, profile, seed) {
  fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(dir, { recursive: true });
  git(dir, ['init', '-q', '-b', 'main']);
  const random = makeRandom(seed);
  const tracked = trackedPaths(profile);
  for (const rel of tracked) writeFile(dir, rel, fileContent(random, rel), FIXED_TIME);
  git(dir, ['add', '-A']);
  git(dir, ['commit', '-q', '-m', 'generated']);

  const changed = pickDistinct(random, tracked.length, profile.modified + profile.staged + profile.deleted);
  const shuffled = changed.slice();
  for (let i = shuffled.length - 1; i > 0; i--) {
    const j = Math.floor(random() * (i + 1));
    [shuffled[i], shuffled[j]] = [shuffled[j], shuffled[i]];
  }
  const modified = shuffled.slice(0, profile.modified).map((i) => tracked[i]);
  const staged = shuffled.slice(profile.modified, profile.modified + profile.staged).map((i) => tracked[i]);
  const deleted = shuffled.slice(profile.modified + profile.staged).map((i) => tracked[i]);
  for (const rel of [...modified, ...staged]) {
    writeFile(dir, rel, fileContent(random, rel) + 'changed\n', FIXED_TIME);
  }
  for (const rel of deleted) fs.unlinkSync(path.join(dir, rel));
  const added = [];
  for (let i = 0; i < profile.added; i++) {
    const rel = `added/a${i}.txt`;
    writeFile(dir, rel, fileContent(random, rel), FIXED_TIME);
    added.push(rel);
  }
  const toStage = [...staged, ...added];
  if (toStage.length > 0) git(dir, ['add', '--pathspec-from-file=-', '--pathspec-file-nul'], toStage.join('\0'));

  // Untracked files: half beside tracked ones, half in new folders.
  for (let i = 0; i < profile.untracked; i++) {
    const rel = i % 2 === 0 && tracked.length > 0
      ? `${path.posix.dirname(tracked[Math.floor(random() * tracked.length)])}/new${i}.txt`
      : `untracked/u${i % profile.newDirs}/n${i}.txt`;
    writeFile(dir, rel, fileContent(random, rel));
  }
  for (let i = 0; i < (profile.wide || 0); i++) {
    const rel = `w/d${String(Math.floor(i / 1000)).padStart(4, '0')}/f${String(i).padStart(7, '0')}.txt`;
    writeFile(dir, rel, 'x\n');
  }
  // Refresh the index once so that the first measured read does not pay for it.
  git(dir, ['status', '--porcelain=v2', '-z']);
  return {
    dirtyCount: modified.length + staged.length + deleted.length + added.length + profile.untracked + (profile.wide || 0),
  };
}

function markerPath(dir) {
  return `${dir}.json`;
}

function readMarker(dir) {
  try {
    return JSON.parse(fs.readFileSync(markerPath(dir), 'utf8'));
  } catch {
    return null;
  }
}

function ensureOne(name, dir, profile, seed, log) {
  const meta = readMarker(dir);
  if (meta && fs.existsSync(path.join(dir, '.git'))) return meta;
  const t0 = Date.now();
  const expected = generate(dir, profile, seed);
  const out = { name, dir, expected, generatedIn: Date.now() - t0 };
  fs.writeFileSync(markerPath(dir), JSON.stringify(out, null, 2));
  if (log) log(`generated ${name} in ${((Date.now() - t0) / 1000).toFixed(1)} s`);
  return out;
}

// Returns { name: { dir, expected } } for the requested repository names, plus the
// 64 copies of small when many is set.
function ensureRepos(names, { many = false, log } = {}) {
  fs.mkdirSync(REPO_ROOT, { recursive: true });
  fs.mkdirSync(HOME_DIR, { recursive: true });
  const repos = {};
  for (const name of names) {
    repos[name] = ensureOne(name, path.join(REPO_ROOT, name), PROFILES[name], 0x9e3779b9 ^ name.length, log);
  }
  if (many) {
    const dirs = [];
    for (let i = 0; i < MANY_SMALL; i++) {
      const dir = path.join(REPO_ROOT, 'small-many', `r${String(i).padStart(2, '0')}`);
      dirs.push(ensureOne(`small-many/${i}`, dir, PROFILES.small, 0x1234567 + i).dir);
    }
    if (log) log(`${MANY_SMALL} small repositories ready`);
    repos.smallMany = dirs;
  }
  return repos;
}

module.exports = {
  GENERATOR_VERSION, CACHE_DIR, HOME_DIR, PROFILES, MANY_SMALL,
  ensureRepos, generate, hermeticEnv, trackedPaths,
};
