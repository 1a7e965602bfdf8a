'use strict';
// The scenarios beyond one read at a time: peak RSS per approach in a process of its own,
// 64 reads at once, and the same read from a host process that holds gigabytes of memory.

const fs = require('node:fs');
const path = require('node:path');
const { execFile, fork } = require('node:child_process');
const { performance } = require('node:perf_hooks');
const { GIT_ARGS, execFileRead, limitConcurrency, loadModule, runFloor } = require('./approaches.js');
const { CACHE_DIR } = require('./repos.js');
const { collectGarbage, withThreadCpu, pause, summarize, BlockSampler, GitCounter } = require('./measure.js');

class Host {
  static start() {
    const host = new Host();
    host.child = fork(path.join(__dirname, 'host.js'), [], { stdio: ['ignore', 'inherit', 'inherit', 'ipc'] });
    host.pending = new Map();
    host.nextId = 1;
    host.child.on('message', (m) => {
      const waiter = host.pending.get(m.id);
      host.pending.delete(m.id);
      if (m.ok) waiter.resolve(m);
      else waiter.reject(new Error(`host: ${m.error}`));
    });
    host.exited = new Promise((resolve) => host.child.once('exit', resolve));
    host.child.once('exit', (code) => {
      for (const waiter of host.pending.values()) waiter.reject(new Error(`host exited with ${code}`));
      host.pending.clear();
    });
    return host;
  }

  request(op, args = {}) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      this.child.send({ id, op, ...args });
    });
  }

  async close() {
    this.child.disconnect();
    await this.exited;
  }
}

// Peak RSS of each approach in a fresh process: the figure after loading it (baseline) and
// after `calls` reads of the repository (peak). The floor reports its own peak.
async function measureRss({ repoDir, approaches, modules, floorBinary, calls }) {
  const out = {};
  const base = await runFloor(floorBinary, 0, repoDir);
  const peak = await runFloor(floorBinary, calls, repoDir);
  out.floor = { baselineKiB: base.rssKiB, peakKiB: peak.rssKiB, deltaKiB: peak.rssKiB - base.rssKiB };
  for (const approach of approaches) {
    if (!approach.available) continue;
    const host = Host.start();
    try {
      const loaded = await host.request('load', { names: [approach.name], modules });
      const run = await host.request('run', { name: approach.name, dir: repoDir, count: calls });
      out[approach.name] = {
        baselineKiB: loaded.maxRssKiB, peakKiB: run.maxRssKiB, deltaKiB: run.maxRssKiB - loaded.maxRssKiB,
      };
    } finally {
      await host.close();
    }
  }
  return out;
}

// One batch of reads issued at once: total time, synchronous issue time, the JavaScript
// thread's CPU time and the most git children alive at once.
async function measureBatch(read, dirs) {
  const counter = GitCounter.supported() ? new GitCounter() : null;
  if (counter) await counter.start();
  let issue = 0;
  let total = 0;
  const { value: states, cpu } = await withThreadCpu(async () => {
    const t0 = performance.now();
    const promises = dirs.map((dir) => read(dir));
    issue = performance.now() - t0;
    const all = await Promise.all(promises);
    total = performance.now() - t0;
    return all;
  });
  const gits = counter ? await counter.stop() : { max: null };
  return { total, issue, cpu, maxGits: gits.max, states };
}

// The same batch with the block sampler running (whose ticks would distort the figures
// above). The issue loop is one synchronous block, timed exactly.
async function blockOfBatch(read, dirs, sampler) {
  await sampler.flush();
  sampler.take();
  const t0 = performance.now();
  const promises = dirs.map((dir) => read(dir));
  const issue = performance.now() - t0;
  const states = await Promise.all(promises);
  await sampler.flush();
  const turn = sampler.take();
  // The issue loop runs on the thread throughout.
  if (issue > turn.longestBlock) return { longestBlock: issue, longestBlockCpu: issue, states };
  return { longestBlock: turn.longestBlock, longestBlockCpu: turn.longestBlockCpu, states };
}

function checkStates(name, states, expectedDirtyCount) {
  const wrong = states.filter((s) => s.dirtyCount !== expectedDirtyCount).length;
  if (wrong > 0) throw new Error(`${name}: ${wrong} reads gave an unexpected dirtyCount`);
}

// Runs every variant `rounds` times, interleaved, against the same directories: a measured
// pass, then a pass with the block sampler.
async function concurrency({ dirs, variants, rounds, expectedDirtyCount }) {
  const names = Object.keys(variants);
  const runs = Object.fromEntries(names.map((name) => [name, []]));
  const blocks = Object.fromEntries(names.map((name) => [name, []]));
  await Promise.all(dirs.map((dir) => variants.execFile8(dir)));
  for (const name of names) await variants[name](dirs[0]);
  for (let round = 0; round < rounds; round++) {
    collectGarbage();
    for (let k = 0; k < names.length; k++) {
      const name = names[(round + k) % names.length];
      const r = await measureBatch(variants[name], dirs);
      checkStates(name, r.states, expectedDirtyCount);
      delete r.states;
      runs[name].push(r);
      await pause(50);
    }
  }
  const sampler = new BlockSampler();
  await sampler.start();
  try {
    for (let round = 0; round < rounds; round++) {
      collectGarbage();
      for (let k = 0; k < names.length; k++) {
        const name = names[(round + k) % names.length];
        const r = await blockOfBatch(variants[name], dirs, sampler);
        checkStates(name, r.states, expectedDirtyCount);
        blocks[name].push({ wall: r.longestBlock, cpu: r.longestBlockCpu });
        await pause(50);
      }
    }
  } finally {
    await sampler.stop();
  }
  const out = {};
  for (const name of names) {
    const list = runs[name];
    out[name] = {
      total: summarize(list.map((r) => r.total)),
      issue: summarize(list.map((r) => r.issue)),
      busy: summarize(list.map((r) => r.cpu)),
      longestBlock: summarize(blocks[name].map((b) => b.wall)),
      longestBlockCpuAtMax: blocks[name].reduce((m, b) => (b.wall > m.wall ? b : m), { wall: -1, cpu: 0 }).cpu,
      maxGits: list.some((r) => r.maxGits === null) ? null : Math.max(...list.map((r) => r.maxGits)),
    };
  }
  return out;
}

function concurrencyVariants(ostrel, ostrelB) {
  const variants = {};
  if (ostrel.available) variants.ostrel = (dir) => ostrel.call(dir);
  if (ostrelB && ostrelB.available) variants.ostrelB = (dir) => ostrelB.call(dir);
  variants.execFile = execFileRead;
  variants.execFile8 = limitConcurrency(execFileRead, 8);
  return variants;
}

// The same small read from a host holding `bytes` of touched memory and from a fresh host,
// interleaved batch by batch.
async function bigHost({ repoDir, names, modules, bytes, rounds, calls }) {
  const hosts = { small: Host.start(), big: Host.start() };
  try {
    for (const host of Object.values(hosts)) await host.request('load', { names, modules });
    const allocated = await hosts.big.request('allocate', { bytes });
    const times = {};
    for (const hostName of Object.keys(hosts)) {
      times[hostName] = {};
      for (const name of names) {
        await hosts[hostName].request('run', { name, dir: repoDir, count: 3 });
        times[hostName][name] = [];
      }
    }
    const order = [];
    for (const hostName of Object.keys(hosts)) for (const name of names) order.push([hostName, name]);
    for (let round = 0; round < rounds; round++) {
      for (let k = 0; k < order.length; k++) {
        const [hostName, name] = order[(round + k) % order.length];
        const r = await hosts[hostName].request('run', { name, dir: repoDir, count: calls });
        times[hostName][name].push(...r.times);
      }
    }
    const out = { bigHostRssKiB: allocated.rssKiB, approaches: {} };
    for (const name of names) {
      const small = summarize(times.small[name]);
      const big = summarize(times.big[name]);
      out.approaches[name] = { small, big, ratio: big.median / small.median };
    }
    return out;
  } finally {
    await Promise.all(Object.values(hosts).map((h) => h.close()));
  }
}

// A git that writes one byte more than the output limit (256 MiB) of text to stderr.
const STDERR_BYTES = 268435457;

function fakeGitDir() {
  const dir = path.join(CACHE_DIR, 'huge-stderr-git');
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'git'), `#!/bin/sh\nPATH=/usr/bin:/bin\n` +
    `yes 'error: a long line of text that git writes to standard error, again and again' | head -c ${STDERR_BYTES} >&2\n` +
    'exit 1\n', { mode: 0o755 });
  return dir;
}

// execFile with the same limit: it kills git past maxBuffer and hands over what it has.
function execFileStderr(dir, env) {
  return new Promise((resolve) => {
    execFile('git', GIT_ARGS, { cwd: dir, env, encoding: 'utf8', maxBuffer: STDERR_BYTES - 1 }, (error, stdout, stderr) => {
      resolve({ kind: error && error.code, stderrLength: stderr.length });
    });
  });
}

// The output_limit failure with a full stderr, read `rounds` times per approach: the longest
// turn (sampler running) and, in a separate pass, wall and JavaScript-thread time.
async function hugeStderr({ modulePath, dir, rounds }) {
  const env = { ...process.env, PATH: fakeGitDir() };
  const { mod } = loadModule(modulePath);
  const variants = {};
  if (mod) {
    variants.ostrel = async () => {
      const { error } = await mod.readWorktreeState(dir, env);
      return { kind: error && error.kind, stderrLength: error && error.stderr.length };
    };
  }
  variants.execFileStderr = () => execFileStderr(dir, env);
  const out = {};
  for (const [name, read] of Object.entries(variants)) {
    const { kind, stderrLength } = await read();
    const wall = [];
    const cpu = [];
    for (let i = 0; i < rounds; i++) {
      collectGarbage();
      const t0 = performance.now();
      const r = await withThreadCpu(read);
      wall.push(performance.now() - t0);
      cpu.push(r.cpu);
    }
    const sampler = new BlockSampler();
    await sampler.start();
    let longest = 0;
    let longestCpu = 0;
    try {
      for (let i = 0; i < rounds; i++) {
        collectGarbage();
        await sampler.flush();
        sampler.take();
        await read();
        await sampler.flush();
        const turn = sampler.take();
        if (turn.longestBlock > longest) {
          longest = turn.longestBlock;
          longestCpu = turn.longestBlockCpu;
        }
      }
    } finally {
      await sampler.stop();
    }
    out[name] = {
      kind, stderrLength, wall: summarize(wall), busy: summarize(cpu), longestBlock: longest, longestBlockCpu: longestCpu,
    };
  }
  return out;
}

// Runs fn(host) in a fresh host process and closes it afterwards.
async function inFreshHost(fn) {
  const host = Host.start();
  try {
    return await fn(host);
  } finally {
    await host.close();
  }
}

module.exports = { Host, inFreshHost, measureRss, concurrency, concurrencyVariants, bigHost, hugeStderr };
