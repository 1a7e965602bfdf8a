'use strict';
// One repository, one read at a time: every approach interleaved call by call in the same
// process, the floor's batch first in each round. Runs inside a fresh host process.

const fs = require('node:fs');
const { runFloor, gitAloneApproach } = require('./approaches.js');
const { collectGarbage, summarize, timeCall, settle, BlockSampler } = require('./measure.js');

// Reference rows, measured like the approaches: awaiting a timer as long as the floor; one
// round trip through Node's thread pool (what any asynchronous native call costs the
// JavaScript thread at least); and git alone, its output to the null device, started by
// another process: how long a turn git's own threads make by competing for CPUs.
const IDLE = { name: 'idle', available: true };
const POOL = { name: 'pool', available: true, call: (dir) => fs.promises.stat(dir) };

function references(floorBinary) {
  return [IDLE, POOL, gitAloneApproach(floorBinary)];
}
// The floor process of git alone starts at its first call only.
const REFERENCE_NAMES = references(null).map((r) => r.name);

function sameState(a, b) {
  return a.dirtyCount === b.dirtyCount && a.statusFingerprint === b.statusFingerprint && a.head === b.head &&
    a.branch === b.branch && a.paths.length === b.paths.length && a.paths.every((p, i) => p === b.paths[i]);
}

// Warms the repository with every approach and checks that they agree on what they see.
async function warmAndCheck(repo, approaches, floorBinary) {
  const floor = await runFloor(floorBinary, 2, repo.dir);
  const states = {};
  for (const a of approaches) {
    await a.call(repo.dir);
    states[a.name] = await a.call(repo.dir);
  }
  for (const [name, state] of Object.entries(states)) {
    if (state.dirtyCount !== repo.expected.dirtyCount) {
      throw new Error(`${name} counted ${state.dirtyCount} dirty entries in ${repo.dir}, expected ${repo.expected.dirtyCount}`);
    }
  }
  const checks = [];
  if (states.ostrel) {
    if (!sameState(states.ostrel, states.execFile)) throw new Error(`readWorktreeState and execFile disagree on ${repo.dir}`);
    checks.push('readWorktreeState equals the JS parser (count, paths, head, branch, fingerprint)');
  }
  checks.push(`every approach counts ${repo.expected.dirtyCount}`);
  return { outputBytes: floor.bytes, checks };
}

// Between two measured calls trailing callbacks run first. Garbage is collected once per
// round only: a collection before every call leaves caches cold and inflates every window.
async function between() {
  await settle();
}

function idleWait(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// The harness row awaits a timer for the floor's median: what settling any promise after an
// idle wait costs the JavaScript thread, measured the same way.
async function timingPass(dir, approaches, floorBinary, plan) {
  const samples = { floor: [] };
  for (const a of approaches) samples[a.name] = { wall: [], busy: [], elu: [], workerCpu: [] };
  for (let round = 0; round < plan.rounds; round++) {
    collectGarbage();
    const floor = await runFloor(floorBinary, plan.calls, dir);
    samples.floor.push(...floor.times);
    const wait = Math.max(1, Math.round(summarize(samples.floor).median));
    for (let i = 0; i < plan.calls; i++) {
      for (let j = 0; j < approaches.length; j++) {
        const a = approaches[(i + round + j) % approaches.length];
        await between();
        const w0 = a.workerCpuMs ? a.workerCpuMs() : NaN;
        const r = await timeCall(a === IDLE ? () => idleWait(wait) : () => a.call(dir));
        // The workers have blocked since the call settled, so their figures are current.
        const workerCpu = a.workerCpuMs ? a.workerCpuMs() - w0 : NaN;
        if (!Number.isNaN(workerCpu)) samples[a.name].workerCpu.push(workerCpu);
        samples[a.name].wall.push(r.wall);
        samples[a.name].busy.push(r.busy);
        samples[a.name].elu.push(r.elu);
      }
    }
  }
  return samples;
}

// The same calls with the 1 ms block sampler running; the longest turn per approach.
async function blockPass(dir, approaches, plan, wait) {
  const longest = Object.fromEntries(approaches.map((a) => [a.name, { wall: 0, cpu: 0, waited: 0 }]));
  const sampler = new BlockSampler();
  await sampler.start();
  try {
    for (let round = 0; round < plan.blockRounds; round++) {
      collectGarbage();
      for (let i = 0; i < plan.blockCalls; i++) {
        for (let j = 0; j < approaches.length; j++) {
          const a = approaches[(i + round + j) % approaches.length];
          await between();
          // What the previous call left is collected in the window thrown away here, so a
          // turn in the next window is one that call caused (its own collections included).
          collectGarbage();
          await sampler.flush();
          sampler.take();
          if (a === IDLE) await idleWait(wait);
          else await a.call(dir);
          await sampler.flush();
          const turn = sampler.take();
          if (turn.longestBlock > longest[a.name].wall) {
            longest[a.name] = { wall: turn.longestBlock, cpu: turn.longestBlockCpu, waited: turn.longestBlockWait };
          }
        }
      }
    }
  } finally {
    await sampler.stop();
  }
  return longest;
}

// One approach alone in a fresh host: its longest turn, free of what the others leave in
// the heap and the collector's schedule (measured in the shared host, a read's window also
// held collections and finalizers of the approaches before it).
async function turnsAlone({ dir, approach, plan, wait, floorBinary }) {
  const a = typeof approach === 'string' ? references(floorBinary).find((r) => r.name === approach) : approach;
  // Warmed like the measured calls, each after a full collection: a warm-up that took the
  // strings of the one before again would leave the young generation small for the first
  // measured call.
  if (a !== IDLE) {
    for (let i = 0; i < 2; i++) {
      collectGarbage();
      await a.call(dir);
    }
  }
  return (await blockPass(dir, [a], plan, wait))[a.name];
}

async function benchRepo({ repo, approaches, floorBinary, plan, log }) {
  const available = approaches.filter((a) => a.available);
  log('warming up and checking');
  const { outputBytes, checks } = await warmAndCheck(repo, available, floorBinary);
  // The first stat compiles and loads fs/promises: a one-off cost, not a round trip's.
  for (let i = 0; i < 3; i++) await POOL.call(repo.dir);
  const refs = references(floorBinary);
  const active = [...available, ...refs];
  log(`timing ${plan.rounds} x ${plan.calls} calls per approach`);
  const samples = await timingPass(repo.dir, active, floorBinary, plan);
  const floorWall = summarize(samples.floor);
  log('longest blocks');
  const longest = await blockPass(repo.dir, active, plan, Math.max(1, Math.round(floorWall.median)));
  const out = { dir: repo.dir, expected: repo.expected, outputBytes, checks, approaches: { floor: { wall: floorWall } } };
  for (const a of [...approaches, ...refs]) {
    out.approaches[a.name] = a.available
      ? {
        wall: summarize(samples[a.name].wall), busy: summarize(samples[a.name].busy),
        elu: summarize(samples[a.name].elu), workerCpu: summarize(samples[a.name].workerCpu),
        longestBlock: longest[a.name].wall, longestBlockCpu: longest[a.name].cpu, longestBlockWait: longest[a.name].waited,
      }
      : { unavailable: a.reason };
  }
  return out;
}

module.exports = { benchRepo, sameState, turnsAlone, REFERENCE_NAMES };
