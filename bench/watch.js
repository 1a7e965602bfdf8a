#!/usr/bin/env node
'use strict';
// The watch benchmark: what keeping worktrees current costs with ostrel-git/watch, against
// reading them all every 5 s. Each measurement runs in a fresh process.
//   idle      1, 50 and 500 unchanged worktrees: CPU a minute (this process and its gits),
//             inotify watches and RSS; polling every 5 s beside it, with its reads' p95
//   latency   from a write to its update, median and p95, beside the read's own time
//   start     watching `deep` (20,000 directories of 10 files): time to the first update and
//             the longest event-loop turn meanwhile
//   many      300 small worktrees added at once: the longest turn and the turns over 10 ms
//             until every watch is set up, beside reading them all once without watching
//
//   node bench/watch.js [--quick] [--window=SECONDS] [--backend=fs.watch,parcel] [--json=FILE]
//
// --quick   1 and 50 worktrees, 5 s windows, a tenth of deep, 100 worktrees added at once: a
//           smoke run of about four minutes
// --window  seconds each idle figure is measured over (default 60; CPU is scaled to a minute)
// --backend the backends to measure (default both where @parcel/watcher is installed)
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { performance } = require('node:perf_hooks');

const ROOT = path.resolve(__dirname, '..');
const POLL_EVERY_MS = 5000;

function parseArgs(argv) {
  const args = { quick: false, window: null, backends: null, json: null, child: null };
  for (const arg of argv) {
    const [key, value] = arg.split(/=(.*)/s);
    if (key === '--quick') args.quick = true;
    else if (key === '--window') args.window = Number(value);
    else if (key === '--backend') args.backends = value.split(',');
    else if (key === '--json') args.json = value;
    else if (key === '--child') args.child = JSON.parse(value);
    else throw new Error(`unknown argument ${arg}`);
  }
  return args;
}

// ---- measurements, each in its own process ----

// CPU time of this process (all its threads, to the microsecond) and of its reaped children,
// the gits (in clock ticks of 10 ms: USER_HZ is 100 on Linux), in ms.
function cpuWithChildrenMs() {
  const stat = fs.readFileSync('/proc/self/stat', 'latin1');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  const childTicks = Number(fields[13]) + Number(fields[14]);
  const { user, system } = process.cpuUsage();
  return (user + system) / 1000 + childTicks * 10;
}

function inotifyWatches() {
  let count = 0;
  for (const fd of fs.readdirSync('/proc/self/fdinfo')) {
    try {
      count += fs.readFileSync(`/proc/self/fdinfo/${fd}`, 'latin1').split('\n').filter((l) => l.startsWith('inotify wd:')).length;
    } catch {}
  }
  return count;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const percentile = (values, p) => {
  if (values.length === 0) return null;
  const sorted = values.slice().sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
};
const median = (values) => percentile(values, 50);

function loadRead() {
  const { readWorktreeState } = require(ROOT);
  return readWorktreeState;
}

// `read` that hands each read's duration in ms to `took`.
function timedRead(read, took) {
  return async (directory, environment) => {
    const t0 = performance.now();
    const result = await read(directory, environment);
    took(performance.now() - t0);
    return result;
  };
}

async function idleWatching({ count, backend, windowMs }) {
  const { smallWorktrees } = require('./watch_repos.js');
  const { watchWorktrees } = require(path.join(ROOT, 'watch.js'));
  const { hermeticEnv } = require('./repos.js');
  const dirs = smallWorktrees(count);
  const rssBefore = process.memoryUsage.rss();
  const readWorktreeState = loadRead();
  let reads = 0;
  const group = watchWorktrees({ environment: hermeticEnv(), backend, read: (d, e) => (reads++, readWorktreeState(d, e)) });
  let initial = 0;
  group.on('update', () => initial++);
  const started = performance.now();
  for (const dir of dirs) group.add(dir);
  while (initial < count) await sleep(20);
  const startMs = performance.now() - started;
  // V8's memory reducer runs a few full collections some 15 s after the start (about 0.1 s of
  // the thread for 500 worktrees, once); the window is the steady state after them.
  await sleep(30000);
  const readsBefore = reads;
  const cpu0 = cpuWithChildrenMs();
  await sleep(windowMs);
  const cpuMs = cpuWithChildrenMs() - cpu0;
  const out = {
    startMs,
    cpuPerMinMs: (cpuMs * 60000) / windowMs,
    watches: inotifyWatches(),
    rssMiB: process.memoryUsage.rss() / 2 ** 20,
    rssGrowthMiB: (process.memoryUsage.rss() - rssBefore) / 2 ** 20,
    readsInWindow: reads - readsBefore,
  };
  await group.close();
  return out;
}

async function idlePolling({ count, windowMs }) {
  const { smallWorktrees } = require('./watch_repos.js');
  const { hermeticEnv } = require('./repos.js');
  const dirs = smallWorktrees(count);
  const env = hermeticEnv();
  const readWorktreeState = loadRead();
  const latencies = [];
  let behind = 0;
  const round = () => Promise.all(dirs.map(async (dir) => {
    const t0 = performance.now();
    await readWorktreeState(dir, env);
    latencies.push(performance.now() - t0);
  }));
  await round();
  latencies.length = 0;
  const cpu0 = cpuWithChildrenMs();
  const end = performance.now() + windowMs;
  while (performance.now() < end) {
    const t0 = performance.now();
    await round();
    const took = performance.now() - t0;
    if (took > POLL_EVERY_MS) behind++;
    else await sleep(Math.min(POLL_EVERY_MS - took, Math.max(0, end - performance.now())));
  }
  const cpuMs = cpuWithChildrenMs() - cpu0;
  return {
    cpuPerMinMs: (cpuMs * 60000) / windowMs,
    rssMiB: process.memoryUsage.rss() / 2 ** 20,
    readP95Ms: percentile(latencies, 95),
    roundsBehind: behind,
  };
}

async function latency({ backend, samples }) {
  const { smallWorktrees } = require('./watch_repos.js');
  const { watchWorktrees } = require(path.join(ROOT, 'watch.js'));
  const { hermeticEnv } = require('./repos.js');
  const [dir] = smallWorktrees(1);
  const readWorktreeState = loadRead();
  const readMs = [];
  const group = watchWorktrees({
    environment: hermeticEnv(),
    backend,
    read: timedRead(readWorktreeState, (ms) => readMs.push(ms)),
  });
  let resolveUpdate = null;
  group.on('update', (update) => resolveUpdate?.(update));
  const next = () => new Promise((resolve) => (resolveUpdate = resolve));
  let pending = next();
  group.add(dir);
  await pending;
  const file = path.join(dir, 'g0', 'd0', 'f0.txt');
  const original = fs.readFileSync(file);
  const latencies = [];
  const readsOfUpdates = [];
  try {
    for (let i = 0; i < samples; i++) {
      await sleep(700); // past the rest after the last read
      pending = next();
      const t0 = performance.now();
      fs.writeFileSync(file, i % 2 === 0 ? `changed ${i}\n` : original);
      await pending;
      latencies.push(performance.now() - t0);
      readsOfUpdates.push(readMs.at(-1));
    }
  } finally {
    fs.writeFileSync(file, original);
    fs.utimesSync(file, new Date('2020-01-01T00:00:00Z'), new Date('2020-01-01T00:00:00Z'));
  }
  await group.close();
  return { medianMs: median(latencies), p95Ms: percentile(latencies, 95), readMedianMs: median(readsOfUpdates), samples };
}

async function start({ backend, dirs }) {
  const { deepTree } = require('./watch_repos.js');
  const { BlockSampler } = require('./measure.js');
  const { watchWorktrees } = require(path.join(ROOT, 'watch.js'));
  const { hermeticEnv } = require('./repos.js');
  const dir = deepTree(dirs);
  const readWorktreeState = loadRead();
  await readWorktreeState(dir, hermeticEnv()); // warm the page cache alike for every backend
  const rssBefore = process.memoryUsage.rss();
  const sampler = new BlockSampler();
  await sampler.start();
  let readMs = 0;
  const group = watchWorktrees({
    environment: hermeticEnv(),
    backend,
    read: timedRead(readWorktreeState, (ms) => (readMs = ms)),
  });
  const first = new Promise((resolve) => group.once('update', resolve));
  const t0 = performance.now();
  group.add(dir);
  await first;
  const startMs = performance.now() - t0;
  await sampler.flush();
  const turns = sampler.take();
  await sampler.stop();
  await sleep(500);
  const out = {
    startMs,
    readMs,
    longestTurnMs: turns.longestBlock,
    longestTurnRanMs: turns.longestBlockCpu,
    watches: inotifyWatches(),
    rssGrowthMiB: (process.memoryUsage.rss() - rssBefore) / 2 ** 20,
  };
  await group.close();
  return out;
}

// The sampler of `start`, also counting the turns over 10 ms.
function turnCounter() {
  const { BlockSampler } = require('./measure.js');
  class TurnCounter extends BlockSampler {
    reset() {
      super.reset();
      this.over10 = 0;
    }

    tick() {
      const active = this.prevUtil.active;
      super.tick();
      if (this.prevUtil.active - active > 10) this.over10++;
    }

    // Stops; gives the longest turn and the turns over 10 ms.
    async finish() {
      await this.flush();
      const turnsOver10 = this.over10;
      const { longestBlock } = this.take();
      await this.stop();
      return { longestTurnMs: longestBlock, turnsOver10 };
    }
  }
  return new TurnCounter();
}

// `count` small worktrees added at once, until the last first update and the watches are all
// there; or, the baseline, each read once, four at a time as a group does.
async function startMany({ backend, count, watching }) {
  const { smallWorktrees } = require('./watch_repos.js');
  const { watchWorktrees } = require(path.join(ROOT, 'watch.js'));
  const { hermeticEnv } = require('./repos.js');
  const { limitConcurrency } = require('./approaches.js');
  const dirs = smallWorktrees(count);
  const env = hermeticEnv();
  const readWorktreeState = loadRead();
  await readWorktreeState(dirs[0], env);
  const sampler = turnCounter();
  await sampler.start();
  const t0 = performance.now();
  if (!watching) {
    const read = limitConcurrency((dir) => readWorktreeState(dir, env), 4);
    await Promise.all(dirs.map((dir) => read(dir)));
    const startMs = performance.now() - t0;
    return { ...(await sampler.finish()), startMs };
  }
  const group = watchWorktrees({ environment: env, backend, read: readWorktreeState });
  let initial = 0;
  group.on('update', () => initial++);
  for (const dir of dirs) group.add(dir);
  while (initial < count) await sleep(20);
  const startMs = performance.now() - t0;
  // The watches are set up meanwhile and after, for some 170 turns; they are counted once the
  // sampling is over, as reading /proc for 17,000 of them holds the loop itself.
  await sleep(2000);
  const out = { ...(await sampler.finish()), startMs, watches: inotifyWatches() };
  await group.close();
  return out;
}

const SCENARIOS = { idleWatching, idlePolling, latency, start, startMany };

// ---- the driver ----

function runChild(scenario, options) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [__filename, `--child=${JSON.stringify({ scenario, options })}`], {
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    let out = '';
    child.stdout.on('data', (chunk) => (out += chunk));
    child.on('error', reject);
    child.on('exit', (code) => {
      if (code !== 0) reject(new Error(`${scenario} ${JSON.stringify(options)} exited with ${code}`));
      else resolve(JSON.parse(out));
    });
  });
}

function backendsAvailable() {
  try {
    require.resolve('@parcel/watcher');
    return ['fs.watch', 'parcel'];
  } catch {
    return ['fs.watch'];
  }
}

const f1 = (v) => (v === null || v === undefined ? '-' : v >= 100 ? v.toFixed(0) : v.toFixed(1));

function report(results, { counts, backends, windowMs, deepDirs, many = 300 }) {
  const lines = [];
  lines.push(`Run of ${new Date().toISOString().slice(0, 10)}, ${os.cpus().length} CPUs, Linux ${os.release()}, Node.js ${process.version}; idle window ${windowMs / 1000} s, load average ${os.loadavg().map((l) => l.toFixed(1)).join(' / ')}.`);
  lines.push('');
  lines.push(`| idle worktrees | ${backends.map((b) => `watching (${b}): CPU ms/min, watches, RSS MiB`).join(' | ')} | polling every 5 s: CPU ms/min, RSS MiB, read p95 | CPU ratio, polling / watching |`);
  lines.push(`| --- | ${backends.map(() => '---').join(' | ')} | --- | --- |`);
  for (const count of counts) {
    const poll = results.idle[count].polling;
    const cells = backends.map((b) => {
      const w = results.idle[count][b];
      return `${f1(w.cpuPerMinMs)}, ${w.watches}, ${f1(w.rssMiB)}`;
    });
    const ratios = backends.map((b) => `${b} ${f1(poll.cpuPerMinMs / Math.max(1, results.idle[count][b].cpuPerMinMs))}x`).join(', ');
    lines.push(`| ${count} | ${cells.join(' | ')} | ${f1(poll.cpuPerMinMs)}, ${f1(poll.rssMiB)}, ${f1(poll.readP95Ms)} ms${poll.roundsBehind ? `, ${poll.roundsBehind} rounds over 5 s` : ''} | ${ratios} |`);
  }
  lines.push('');
  lines.push('| backend | write to update: median, p95 | the read in it, median | start on deep: time, longest turn, read, watches, RSS growth |');
  lines.push('| --- | --- | --- | --- |');
  for (const b of backends) {
    const l = results.latency[b];
    const s = results.start[b];
    lines.push(`| ${b} | ${f1(l.medianMs)} ms, ${f1(l.p95Ms)} ms | ${f1(l.readMedianMs)} ms | ${f1(s.startMs)} ms, ${f1(s.longestTurnMs)} ms${s.longestTurnMs >= 10 ? ` (ran ${f1(s.longestTurnRanMs)})` : ''}, ${f1(s.readMs)} ms, ${s.watches}, +${f1(s.rssGrowthMiB)} MiB |`);
  }
  lines.push('');
  const baseline = results.many.reading;
  lines.push(`| ${many} worktrees added at once | to the last first update | longest turn | turns over 10 ms | watches | longest turn, ratio to reading them once |`);
  lines.push('| --- | --- | --- | --- | --- | --- |');
  lines.push(`| reading each once (baseline) | ${f1(baseline.startMs)} ms | ${f1(baseline.longestTurnMs)} ms | ${baseline.turnsOver10} | - | 1.0x |`);
  for (const b of backends) {
    const m = results.many[b];
    lines.push(`| watching (${b}) | ${f1(m.startMs)} ms | ${f1(m.longestTurnMs)} ms | ${m.turnsOver10} | ${m.watches} | ${f1(m.longestTurnMs / Math.max(0.1, baseline.longestTurnMs))}x |`);
  }
  lines.push('');
  const goal = (pass, text) => lines.push(`- ${pass ? 'PASS' : 'MISS'} ${text}`);
  const top = counts[counts.length - 1];
  for (const b of backends) {
    const w = results.idle[top][b];
    goal(w.cpuPerMinMs < 500, `${top} idle worktrees (${b}) under 0.5 s of CPU a minute: ${f1(w.cpuPerMinMs)} ms (polling every 5 s: ${f1(results.idle[top].polling.cpuPerMinMs)} ms)`);
    goal(w.rssMiB < 200, `${top} idle worktrees (${b}) under 200 MB: ${f1(w.rssMiB)} MiB RSS`);
    const l = results.latency[b];
    goal(l.medianMs <= 150 + l.readMedianMs, `median latency (${b}) at most 150 ms plus the read: ${f1(l.medianMs)} ms <= 150 + ${f1(l.readMedianMs)} ms`);
    const s = results.start[b];
    const ran = s.longestTurnMs >= 10 ? `, the thread ran ${f1(s.longestTurnRanMs)} ms of it` : '';
    goal(s.longestTurnMs <= 10, `no turn over 10 ms while starting on deep${deepDirs === 20000 ? '' : ` (${deepDirs} directories)`} (${b}): ${f1(s.longestTurnMs)} ms${ran}`);
    const m = results.many[b];
    goal(m.turnsOver10 === 0, `no turn over 10 ms while ${many} worktrees start at once (${b}): longest ${f1(m.longestTurnMs)} ms (reading them once: ${f1(baseline.longestTurnMs)} ms)`);
  }
  return lines.join('\n');
}

async function main() {
  const args = parseArgs(process.argv.slice(2));
  if (args.child) {
    const result = await SCENARIOS[args.child.scenario](args.child.options);
    process.stdout.write(JSON.stringify(result));
    return;
  }
  const counts = args.quick ? [1, 50] : [1, 50, 500];
  const windowMs = (args.window ?? (args.quick ? 5 : 60)) * 1000;
  const backends = args.backends ?? backendsAvailable();
  const deepDirs = args.quick ? 2000 : 20000;
  const samples = args.quick ? 10 : 40;
  const many = args.quick ? 100 : 300;
  // Made before any measurement, so none pays for it.
  const { smallWorktrees, deepTree } = require('./watch_repos.js');
  smallWorktrees(Math.max(counts[counts.length - 1], many));
  deepTree(deepDirs);

  const results = { idle: {}, latency: {}, start: {}, many: {} };
  for (const count of counts) {
    results.idle[count] = { polling: await runChild('idlePolling', { count, windowMs }) };
    for (const backend of backends) results.idle[count][backend] = await runChild('idleWatching', { count, backend, windowMs });
    process.stderr.write(`idle ${count}: done\n`);
  }
  for (const backend of backends) {
    results.latency[backend] = await runChild('latency', { backend, samples });
    results.start[backend] = await runChild('start', { backend, dirs: deepDirs });
    process.stderr.write(`latency and start (${backend}): done\n`);
  }
  results.many.reading = await runChild('startMany', { count: many, watching: false });
  for (const backend of backends) results.many[backend] = await runChild('startMany', { backend, count: many, watching: true });
  if (args.json) fs.writeFileSync(args.json, JSON.stringify({ date: new Date().toISOString(), counts, windowMs, deepDirs, many, results }, null, 2));
  console.log(report(results, { counts, backends, windowMs, deepDirs, many }));
}

module.exports = { report, percentile };

if (require.main === module) {
  main().catch((error) => {
    console.error(error);
    process.exitCode = 1;
  });
}
