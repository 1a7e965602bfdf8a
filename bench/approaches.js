'use strict';
// The ways a program can get a worktree's status, all measured with the same git command and
// environment (both read from the module's source, contract.js): the floor (a C++ program),
// readWorktreeState, execFile with a plain parser, execFile with the cheapest parse, simple-git
// and es-git. Peer libraries are loaded lazily, so a missing one only skips itself.

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { execFile, spawn, spawnSync } = require('node:child_process');
const { parsePorcelainV2 } = require('./parser.js');
const { CACHE_DIR, HOME_DIR } = require('./repos.js');
const { CONTRACT, GIT_DIR, isScrubbed } = require('./contract.js');
const { threadIdsNamed, threadsCpuMs } = require('./measure.js');

const GIT_ARGS = CONTRACT.gitArgs;
const FLOOR_DIR = path.join(__dirname, 'floor');
const FLOOR_SOURCES = [path.join(FLOOR_DIR, 'floor.cpp'), path.join(FLOOR_DIR, 'floor.h'), path.join(GIT_DIR, 'env.h')];
const CORE_SRC = path.resolve(GIT_DIR, '..');
const MAX_BUFFER = 1 << 30;

// Gives this process the environment that readWorktreeState hands to git, so that every
// approach's git does the same work (GIT_OPTIONAL_LOCKS=0: no index refresh writes), and
// makes it hermetic: no system or user git configuration.
function useBenchEnvironment() {
  for (const name of Object.keys(process.env)) if (isScrubbed(CONTRACT, name)) delete process.env[name];
  delete process.env.GIT_CONFIG_GLOBAL;
  delete process.env.GIT_CONFIG_SYSTEM;
  delete process.env.XDG_CONFIG_HOME;
  fs.mkdirSync(HOME_DIR, { recursive: true });
  Object.assign(process.env, { HOME: HOME_DIR, GIT_CONFIG_NOSYSTEM: '1' }, Object.fromEntries(CONTRACT.forcedEnv));
}

// Compiles the floor into outDir, keyed by a hash of its sources; returns the binary's path.
function buildFloor(outDir = CACHE_DIR) {
  const hash = crypto.createHash('sha256');
  for (const file of FLOOR_SOURCES) hash.update(fs.readFileSync(file));
  const key = hash.digest('hex').slice(0, 12);
  const binary = path.join(outDir, `floor-${key}`);
  if (fs.existsSync(binary)) return binary;
  fs.mkdirSync(outDir, { recursive: true });
  const r = spawnSync('c++', ['-O2', '-std=c++20', '-Wall', '-Wextra', '-Werror', `-I${CORE_SRC}`, '-o', binary, FLOOR_SOURCES[0]], { encoding: 'utf8' });
  if (r.error) throw r.error;
  if (r.status !== 0) throw new Error(`compiling the floor failed:\n${r.stderr}`);
  return binary;
}

// Git alone, output to the null device, started by a floor process kept running for it (so
// that the JavaScript thread does nothing in the call but write a line and read one). With
// sliceNs, git inherits that slice from the floor process (how bench/README.md measured git's
// turns by its slice; the module's gits keep the system's).
function gitAloneApproach(binary, { name = 'gitAlone', label = 'git alone (output to /dev/null)', sliceNs = 0 } = {}) {
  const servers = new Map();
  const server = (dir) => {
    if (servers.has(dir)) return servers.get(dir);
    const child = spawn(binary, ['serve', dir, String(sliceNs)], { stdio: ['pipe', 'pipe', 'inherit'] });
    // Holds the process open only while a call waits for it.
    const hold = (on) => {
      for (const handle of [child, child.stdin, child.stdout]) on ? handle.ref() : handle.unref();
    };
    hold(false);
    const waiting = [];
    let buffered = '';
    child.stdout.setEncoding('latin1').on('data', (text) => {
      buffered += text;
      let end;
      while ((end = buffered.indexOf('\n')) >= 0) {
        const line = buffered.slice(0, end);
        buffered = buffered.slice(end + 1);
        waiting.shift().resolve(Number(line.split(' ')[1]) / 1e6);
      }
      if (waiting.length === 0) hold(false);
    });
    child.on('exit', (code) => {
      for (const w of waiting.splice(0)) w.reject(new Error(`floor serve exited with ${code}`));
      servers.delete(dir);
    });
    const entry = {
      run: () => new Promise((resolve, reject) => {
        waiting.push({ resolve, reject });
        hold(true);
        child.stdin.write('\n');
      }),
    };
    servers.set(dir, entry);
    return entry;
  };
  return { name, label, available: true, call: async (dir) => ({ wall: await server(dir).run() }) };
}

// Runs the floor for `iterations` calls; resolves with each call's wall time in ms, the
// bytes of the last output and the floor process's peak RSS in KiB.
function runFloor(binary, iterations, dir) {
  return new Promise((resolve, reject) => {
    const child = spawn(binary, [String(iterations), dir], { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.setEncoding('utf8').on('data', (s) => { out += s; });
    child.stderr.setEncoding('utf8').on('data', (s) => { err += s; });
    child.on('error', reject);
    child.on('close', (code) => {
      if (code !== 0) return reject(new Error(`floor exited with ${code}: ${err}`));
      const times = [];
      let bytes = 0;
      let rssKiB = 0;
      for (const line of out.split('\n')) {
        const [key, value] = line.split(' ');
        if (key === 't') times.push(Number(value) / 1e6);
        else if (key === 'bytes') bytes = Number(value);
        else if (key === 'rss') rssKiB = Number(value);
      }
      resolve({ times, bytes, rssKiB });
    });
  });
}

function execFileRead(dir) {
  return new Promise((resolve, reject) => {
    execFile('git', GIT_ARGS, { cwd: dir, encoding: 'buffer', maxBuffer: MAX_BUFFER }, (error, stdout) => {
      if (error) return reject(error);
      try {
        resolve(parsePorcelainV2(stdout));
      } catch (e) {
        reject(e);
      }
    });
  });
}

// At most `limit` calls of fn in flight; the rest wait in order.
function limitConcurrency(fn, limit) {
  let active = 0;
  const queue = [];
  const next = () => {
    if (active >= limit || queue.length === 0) return;
    active++;
    const { args, resolve, reject } = queue.shift();
    fn(...args).then(resolve, reject).finally(() => {
      active--;
      next();
    });
  };
  return (...args) => new Promise((resolve, reject) => {
    queue.push({ args, resolve, reject });
    next();
  });
}

// The module's workers start with its first registration: the "ostrel-git" threads that
// appear during the require are this build's (another build loaded beside it has its own).
const loadedWorkers = new Map();

function loadModule(modulePath) {
  try {
    const before = new Set(threadIdsNamed('ostrel-git'));
    const mod = require(modulePath);
    if (typeof mod.readWorktreeState !== 'function') return { reason: `${modulePath} exports no readWorktreeState` };
    if (!loadedWorkers.has(mod)) loadedWorkers.set(mod, threadIdsNamed('ostrel-git').filter((tid) => !before.has(tid)));
    return { mod, workers: loadedWorkers.get(mod) };
  } catch (e) {
    return { reason: `cannot load ${modulePath}: ${e.message.split('\n')[0]}` };
  }
}

function ostrelApproach(modulePath, name = 'ostrel', label = 'readWorktreeState') {
  const { mod, reason, workers } = loadModule(modulePath);
  return {
    name,
    label,
    available: Boolean(mod),
    reason,
    // CPU time of the module's workers so far (ms), NaN where their threads are not listed.
    workerCpuMs: () => threadsCpuMs(workers || []),
    async call(dir) {
      const result = await mod.readWorktreeState(dir, process.env);
      if (result.error) throw new Error(`readWorktreeState: ${result.error.kind}: ${result.error.message}`);
      return result.state;
    },
  };
}

function execFileApproach() {
  return { name: 'execFile', label: 'execFile + JS parser', available: true, call: execFileRead };
}

// The cheapest parse a program can get away with: decode, split on NUL, count the entries.
// No paths are cut out and nothing is hashed: the baseline for the JavaScript thread's cost.
function splitRecords(stdout) {
  const records = stdout.toString('utf8').split('\0');
  let dirtyCount = 0;
  for (let i = 0; i < records.length; i++) {
    const kind = records[i][0];
    if (kind === '1' || kind === 'u' || kind === '?') dirtyCount++;
    else if (kind === '2') {
      dirtyCount++;
      i++;
    }
  }
  return { dirtyCount, records };
}

function execFileSplitRead(dir) {
  return new Promise((resolve, reject) => {
    execFile('git', GIT_ARGS, { cwd: dir, encoding: 'buffer', maxBuffer: MAX_BUFFER }, (error, stdout) => {
      if (error) reject(error);
      else resolve(splitRecords(stdout));
    });
  });
}

function execFileSplitApproach() {
  return { name: 'execFileSplit', label: "execFile + split('\\0')", available: true, call: execFileSplitRead };
}

// Why a peer library did not load, in one line; a native binding's own error is the useful one
// (es-git 0.7's Linux build needs glibc 2.38, for instance).
function loadFailure(name, e) {
  if (e.code === 'MODULE_NOT_FOUND' && String(e.message).includes(`'${name}'`)) return `${name} is not installed`;
  let root = e;
  while (root.cause instanceof Error) root = root.cause;
  return `cannot load ${name}: ${String(root.message).split('\n')[0]}`;
}

function simpleGitApproach() {
  let simpleGit;
  try {
    ({ simpleGit } = require('simple-git'));
  } catch (e) {
    return { name: 'simpleGit', label: 'simple-git status()', available: false, reason: loadFailure('simple-git', e) };
  }
  const instances = new Map();
  return {
    name: 'simpleGit',
    label: 'simple-git status()',
    available: true,
    async call(dir) {
      let git = instances.get(dir);
      if (!git) instances.set(dir, (git = simpleGit({ baseDir: dir })));
      const status = await git.status();
      return { dirtyCount: status.files.length, paths: status.files.map((f) => f.path), branch: status.current };
    },
  };
}

function esGitApproach() {
  let openRepository;
  try {
    ({ openRepository } = require('es-git'));
  } catch (e) {
    return { name: 'esGit', label: 'es-git statuses()', available: false, reason: loadFailure('es-git', e) };
  }
  return {
    name: 'esGit',
    label: 'es-git statuses()',
    available: true,
    // Opened per call: every other approach also starts from the directory alone.
    async call(dir) {
      const repo = await openRepository(dir);
      const statuses = repo.statuses();
      const paths = [];
      for (const entry of statuses.iter()) {
        entry.status();
        paths.push(entry.path());
      }
      const head = repo.head();
      return { dirtyCount: Number(statuses.len()), paths, head: head.target() ?? undefined, branch: head.shorthand() };
    },
  };
}

// The in-process approaches, in the order they are reported (the floor comes first, apart).
// compare: another build of the module (a package directory or a .node file), measured beside
// the first as ostrelB.
function loadApproaches({ modulePath, compare }) {
  const second = compare ? [ostrelApproach(compare, 'ostrelB', `readWorktreeState (${path.basename(compare)})`)] : [];
  return [ostrelApproach(modulePath), ...second, execFileApproach(), execFileSplitApproach(), simpleGitApproach(),
    esGitApproach()];
}

function approachByName(name, options) {
  return loadApproaches(options).find((a) => a.name === name);
}

module.exports = {
  GIT_ARGS, useBenchEnvironment, buildFloor, runFloor, gitAloneApproach, execFileRead, splitRecords, limitConcurrency, loadApproaches,
  approachByName, loadModule,
};
