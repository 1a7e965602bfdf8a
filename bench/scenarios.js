'use strict';
// The scenarios beyond one read at a time: peak RSS per approach in a process of its own,
// 64 reads at once, and the same read from a host process that holds gigabytes of memory.

const path = require('node:path');
const { fork } = require('node:child_process');
const { performance } = require('node:perf_hooks');
const { execFileRead, limitConcurrency, runFloor } = require('./approaches.js');
const { collectGarbage, summarize, BlockSampler, GitCounter } = require('./measure.js');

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
async function measureRss({ repoDir, approaches, modulePath, floorBinary, calls }) {
  const out = {};
  const base = await runFloor(floorBinary, 0, repoDir);
  const peak = await runFloor(floorBinary, calls, repoDir);
  out.floor = { baselineKiB: base.rssKiB, peakKiB: peak.rssKiB, deltaKiB: peak.rssKiB - base.rssKiB };
  for (const approach of approaches) {
    if (!approach.available) continue;
    const host = Host.start();
    try {
      const loaded = await host.request('load', { names: [approach.name], modulePath });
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

function pause(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// One batch of reads issued at once. Measures the total time, the synchronous issue time, the
// JavaScript thread's busy time, its longest block and the most git children alive at once.
async function runBatch(read, dirs, sampler) {
  const counter = GitCounter.supported() ? new GitCounter() : null;
  if (counter) await counter.start();
  await sampler.flush();
  sampler.take();
  const u0 = performance.eventLoopUtilization();
  const t0 = performance.now();
  const promises = dirs.map((dir) => read(dir));
  const issue = performance.now() - t0;
  const states = await Promise.all(promises);
  const total = performance.now() - t0;
  const busy = performance.eventLoopUtilization(u0).active;
  await sampler.flush();
  const block = sampler.take();
  const gits = counter ? await counter.stop() : { max: null, samples: 0 };
  return { total, issue, busy, longestBlock: block.longestBlock, maxGits: gits.max, states };
}

// Runs every variant `rounds` times, interleaved, against the same directories.
async function concurrency({ dirs, variants, rounds, expectedDirtyCount }) {
  const sampler = new BlockSampler();
  sampler.start();
  const runs = Object.fromEntries(Object.keys(variants).map((name) => [name, []]));
  const names = Object.keys(variants);
  try {
    await Promise.all(dirs.map((dir) => variants.execFile8(dir)));
    for (const name of names) await variants[name](dirs[0]);
    for (let round = 0; round < rounds; round++) {
      collectGarbage();
      for (let k = 0; k < names.length; k++) {
        const name = names[(round + k) % names.length];
        const r = await runBatch(variants[name], dirs, sampler);
        const wrong = r.states.filter((s) => s.dirtyCount !== expectedDirtyCount).length;
        if (wrong > 0) throw new Error(`${name}: ${wrong} reads gave an unexpected dirtyCount`);
        delete r.states;
        runs[name].push(r);
        await pause(50);
      }
    }
  } finally {
    sampler.stop();
  }
  const out = {};
  for (const [name, list] of Object.entries(runs)) {
    out[name] = {
      total: summarize(list.map((r) => r.total)),
      issue: summarize(list.map((r) => r.issue)),
      busy: summarize(list.map((r) => r.busy)),
      longestBlock: summarize(list.map((r) => r.longestBlock)),
      maxGits: list.some((r) => r.maxGits === null) ? null : Math.max(...list.map((r) => r.maxGits)),
    };
  }
  return out;
}

function concurrencyVariants(ostrel) {
  const variants = {};
  if (ostrel.available) variants.ostrel = (dir) => ostrel.call(dir);
  variants.execFile = execFileRead;
  variants.execFile8 = limitConcurrency(execFileRead, 8);
  return variants;
}

// The same small read from a host holding `bytes` of touched memory and from a fresh host,
// interleaved batch by batch.
async function bigHost({ repoDir, names, modulePath, bytes, rounds, calls }) {
  const hosts = { small: Host.start(), big: Host.start() };
  try {
    for (const host of Object.values(hosts)) await host.request('load', { names, modulePath });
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

// Runs fn(host) in a fresh host process and closes it afterwards.
async function inFreshHost(fn) {
  const host = Host.start();
  try {
    return await fn(host);
  } finally {
    await host.close();
  }
}

module.exports = { Host, inFreshHost, measureRss, concurrency, concurrencyVariants, bigHost };
