'use strict';
// A fresh Node.js process driven over IPC by the suite. It runs each repository's benchmark
// and the 64-at-once scenarios, so that what earlier measurements left in memory does not
// slow the next ones (fork() pays for every resident page); it isolates one approach's peak
// RSS; and it plays the host that holds gigabytes of touched memory while it reads.

const { performance } = require('node:perf_hooks');
const { approachByName, loadApproaches } = require('./approaches.js');
const { peakRssKiB } = require('./measure.js');

const PAGE = 4096;
const CHUNK = 64 * 1024 * 1024;
const loaded = new Map();
const held = [];

function log(message) {
  process.stderr.write(`[bench] ${message}\n`);
}

const handlers = {
  load({ names, modules }) {
    for (const name of names) {
      const approach = approachByName(name, modules);
      if (!approach || !approach.available) throw new Error(`approach ${name} unavailable: ${approach && approach.reason}`);
      loaded.set(name, approach);
    }
    return { maxRssKiB: peakRssKiB() };
  },

  // Buffers live outside the JavaScript heap; writing one byte per page makes them resident.
  allocate({ bytes }) {
    for (let done = 0; done < bytes; done += CHUNK) {
      const buf = Buffer.allocUnsafe(Math.min(CHUNK, bytes - done));
      for (let i = 0; i < buf.length; i += PAGE) buf[i] = 1;
      held.push(buf);
    }
    return { rssKiB: Math.round(process.memoryUsage().rss / 1024), maxRssKiB: peakRssKiB() };
  },

  async run({ name, dir, count }) {
    const approach = loaded.get(name);
    const times = [];
    let dirtyCount = null;
    for (let i = 0; i < count; i++) {
      const t0 = performance.now();
      const state = await approach.call(dir);
      times.push(performance.now() - t0);
      dirtyCount = state.dirtyCount;
    }
    return { times, dirtyCount, maxRssKiB: peakRssKiB() };
  },

  async benchRepo({ name, repo, modules, floorBinary, plan }) {
    const { benchRepo } = require('./repo-bench.js');
    const approaches = loadApproaches(modules);
    return { result: await benchRepo({ repo, approaches, floorBinary, plan, log: (m) => log(`${name}: ${m}`) }) };
  },

  async turnsAlone({ name, modules, dir, plan, wait, floorBinary }) {
    const { turnsAlone, REFERENCE_NAMES } = require('./repo-bench.js');
    const approach = REFERENCE_NAMES.includes(name) ? name : approachByName(name, modules);
    return { result: await turnsAlone({ dir, approach, plan, wait, floorBinary }) };
  },

  async hugeStderr({ modules, dir, rounds }) {
    const { hugeStderr } = require('./scenarios.js');
    return { result: await hugeStderr({ modulePath: modules.modulePath, dir, rounds }) };
  },

  async polling({ name, modules, dir, mode, plan, expectedDirtyCount }) {
    const { steadyPolling } = require('./polling.js');
    const approach = approachByName(name, modules);
    return { result: await steadyPolling({ approach, dir, mode, plan, expectedDirtyCount }) };
  },

  async concurrency({ modules, dirs, rounds, expectedDirtyCount }) {
    const { concurrency, concurrencyVariants } = require('./scenarios.js');
    const variants = concurrencyVariants(approachByName('ostrel', modules), approachByName('ostrelB', modules));
    return { result: await concurrency({ dirs, variants, rounds, expectedDirtyCount }) };
  },
};

process.on('message', async (message) => {
  try {
    const reply = await handlers[message.op](message);
    process.send({ id: message.id, ok: true, ...reply });
  } catch (e) {
    process.send({ id: message.id, ok: false, error: e.stack || String(e) });
  }
});
process.on('disconnect', () => process.exit(0));
