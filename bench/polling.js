'use strict';
// Steady polling: what a caller that reads the same worktree again and again (an editor,
// every second or so) sees. The other scenarios force a full collection before each measured
// read, which empties the young generation; a poller never does, so its new space grows to
// the maximum and every scavenge copies whatever the reads left alive. Here there is one
// full collection after the warm-up, then reads back to back with a short pause between
// them and none forced, in two modes:
//   hold  the caller keeps the latest state until the next one arrives
//   drop  the caller keeps only dirtyCount
// With the block sampler running, every tick's interval is kept beside every collection the
// 'gc' observer reports (both on performance.now()'s clock), so that the longest turn can be
// split into what the collector took and what the read itself did. A second pass without
// the sampler gives the JavaScript thread's CPU time per read in the same regime.

const { PerformanceObserver, constants, performance } = require('node:perf_hooks');
const { collectGarbage, pause, summarize, withThreadCpu, BlockSampler } = require('./measure.js');

const MODES = ['hold', 'drop'];

const GC_KINDS = {
  [constants.NODE_PERFORMANCE_GC_MINOR]: 'minor',
  [constants.NODE_PERFORMANCE_GC_MAJOR]: 'major',
  [constants.NODE_PERFORMANCE_GC_INCREMENTAL]: 'incremental',
  [constants.NODE_PERFORMANCE_GC_WEAKCB]: 'weakcb',
};

// The sampler, keeping every tick: the interval it closes, the loop's busy time in it and
// how long the thread ran in it.
class TickRecorder extends BlockSampler {
  reset() {
    super.reset();
    this.records = [];
  }

  tick() {
    const start = this.prevTime;
    const active = this.prevUtil.active;
    const cpu = this.prevStat.ran;
    super.tick();
    this.records.push({ start, end: this.prevTime, busy: this.prevUtil.active - active, ran: this.prevStat.ran - cpu });
  }
}

// Every collection between start() and stop(): start and duration in ms, kind.
class GcRecorder {
  start() {
    this.entries = [];
    this.observer = new PerformanceObserver((list) => {
      for (const e of list.getEntries()) this.entries.push(gcEntry(e));
    });
    this.observer.observe({ entryTypes: ['gc'] });
  }

  // Entries are delivered after the turn that queued them; takeRecords picks up the rest.
  async stop() {
    await pause(1);
    for (const e of this.observer.takeRecords()) this.entries.push(gcEntry(e));
    this.observer.disconnect();
    return this.entries;
  }
}

function gcEntry(e) {
  const kind = e.detail ? e.detail.kind : e.kind;
  return { start: e.startTime, duration: e.duration, kind: GC_KINDS[kind] || String(kind) };
}

function overlaps(tick, gc) {
  return gc.start < tick.end && gc.start + gc.duration > tick.start;
}

// The figures of one window from its ticks and its collections. A tick that overlaps a pause
// could owe any part of its turn to it, so the turn outside collections is the longest tick
// that overlaps none.
function analyze(ticks, gcs, reads) {
  let longest = { busy: 0, ran: 0 };
  let outside = { busy: 0, ran: 0 };
  for (const t of ticks) {
    if (t.busy > longest.busy) longest = t;
    if (t.busy > outside.busy && !gcs.some((g) => overlaps(t, g))) outside = t;
  }
  const longestGc = gcs.reduce((m, g) => (g.duration > m.duration ? g : m), { duration: 0, kind: null });
  const inLongest = gcs.filter((g) => longest.end !== undefined && overlaps(longest, g));
  const byKind = {};
  for (const g of gcs) {
    const k = (byKind[g.kind] ||= { count: 0, ms: 0 });
    k.count++;
    k.ms += g.duration;
  }
  const minor = byKind.minor || { count: 0, ms: 0 };
  // A pause stops the thread inside a turn, so some tick must have been busy at least that
  // long; a pause that no tick covers means the two clocks disagree.
  const unaligned = gcs.filter((g) => g.duration >= 0.5 && !ticks.some((t) => overlaps(t, g) && t.busy >= g.duration - 0.1));
  return {
    ticks: ticks.length,
    longestTurn: longest.busy,
    longestTurnCpu: Math.min(longest.ran, longest.busy),
    longestTurnGc: inLongest.reduce((s, g) => s + g.duration, 0),
    longestTurnOutsideGc: outside.busy,
    longestTurnOutsideGcCpu: Math.min(outside.ran, outside.busy),
    longestGc: longestGc.duration,
    longestGcKind: longestGc.kind,
    scavengesPerRead: minor.count / reads,
    scavengeMsPerRead: minor.ms / reads,
    gcMsPerRead: gcs.reduce((s, g) => s + g.duration, 0) / reads,
    gcByKind: byKind,
    gcPausesOutsideTurns: unaligned.length,
  };
}

// One read as the mode's caller makes it: hold keeps the state until the next read returns.
function reader(approach, dir, mode, expectedDirtyCount) {
  let held = null;
  return async () => {
    const state = await approach.call(dir);
    if (expectedDirtyCount !== undefined && state.dirtyCount !== expectedDirtyCount) {
      throw new Error(`${approach.name} counted ${state.dirtyCount} dirty entries, expected ${expectedDirtyCount}`);
    }
    held = mode === 'hold' ? state : state.dirtyCount;
    return held;
  };
}

// The polling of one approach in one mode; call it in a fresh process, since what the heap
// already holds is the point. plan: { warmup, reads, gap } (gap in ms between two reads).
async function steadyPolling({ approach, dir, mode, plan, expectedDirtyCount }) {
  if (!MODES.includes(mode)) throw new Error(`unknown polling mode ${mode}`);
  const read = reader(approach, dir, mode, expectedDirtyCount);
  for (let i = 0; i < plan.warmup; i++) await read();
  collectGarbage();

  const sampler = new TickRecorder();
  const gc = new GcRecorder();
  await sampler.start();
  let turns;
  try {
    await sampler.flush();
    sampler.take();
    gc.start();
    const t0 = performance.now();
    for (let i = 0; i < plan.reads; i++) {
      await read();
      await pause(plan.gap);
    }
    await sampler.flush();
    const elapsed = performance.now() - t0;
    const { records } = sampler;
    const gcs = await gc.stop();
    turns = { ...analyze(records, gcs, plan.reads), elapsed };
  } finally {
    await sampler.stop();
  }

  // The same regime without the sampler: no forced collection, the gap between reads.
  const cpu = [];
  const wall = [];
  gc.start();
  for (let i = 0; i < plan.reads; i++) {
    const r = await withThreadCpu(async () => {
      const t0 = performance.now();
      await read();
      wall.push(performance.now() - t0);
    });
    cpu.push(r.cpu);
    await pause(plan.gap);
  }
  const gcs = await gc.stop();
  const minor = gcs.filter((g) => g.kind === 'minor');
  return {
    mode, reads: plan.reads, gap: plan.gap, ...turns,
    busy: summarize(cpu), wall: summarize(wall),
    cpuPass: { scavengesPerRead: minor.length / plan.reads, gcMsPerRead: gcs.reduce((s, g) => s + g.duration, 0) / plan.reads },
  };
}

module.exports = { MODES, steadyPolling, analyze, overlaps, TickRecorder, GcRecorder };
