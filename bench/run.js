#!/usr/bin/env node
'use strict';
// The benchmark suite: readWorktreeState against the floor (a C++ program that only runs git)
// and against what users would pick instead, on generated repositories, then under load.
//
//   node bench/run.js [--quick] [--only=small,medium,large,wide] [--cpus=N] [--module=PATH]
//
// --quick   few iterations, the small repository only: a smoke run
// --only    the repositories to measure (the scenarios that need one follow it)
// --cpus    pin the whole run (and every child): N for the first N CPUs, or a taskset list (12-13)
// --module  what to require for readWorktreeState (default: this package)

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { performance } = require('node:perf_hooks');
const { ensureRepos, PROFILES } = require('./repos.js');
const { useBenchEnvironment, buildFloor, loadApproaches } = require('./approaches.js');
const { inFreshHost, measureRss, bigHost } = require('./scenarios.js');
const { render } = require('./report.js');

const ROOT = path.resolve(__dirname, '..');
const GIB = 1024 * 1024 * 1024;

// rounds x calls per approach for the timing pass, then for the block pass.
const PLANS = {
  full: {
    small: { rounds: 10, calls: 10, blockRounds: 2, blockCalls: 5 },
    medium: { rounds: 8, calls: 5, blockRounds: 1, blockCalls: 5 },
    large: { rounds: 8, calls: 3, blockRounds: 1, blockCalls: 3 },
    wide: { rounds: 6, calls: 3, blockRounds: 1, blockCalls: 2 },
    concurrencyRounds: 5, hostRounds: 10, hostCalls: 10, hostBytes: 2 * GIB, rssCalls: 3,
  },
  quick: {
    small: { rounds: 2, calls: 5, blockRounds: 1, blockCalls: 3 },
    concurrencyRounds: 1, hostRounds: 2, hostCalls: 5, hostBytes: GIB / 4, rssCalls: 1,
  },
};

function parseArgs(argv) {
  const args = { quick: false, only: null, cpus: null, module: ROOT };
  for (const arg of argv) {
    const [key, value] = arg.split(/=(.*)/s);
    if (key === '--quick') args.quick = true;
    else if (key === '--only') args.only = value.split(',').filter(Boolean);
    else if (key === '--cpus') args.cpus = /^\d+$/.test(value) ? `0-${Number(value) - 1}` : value;
    else if (key === '--module') args.module = path.resolve(value);
    else throw new Error(`unknown option ${arg}`);
  }
  const known = Object.keys(PROFILES);
  for (const name of args.only || []) if (!known.includes(name)) throw new Error(`unknown repository ${name}`);
  return args;
}

function log(message) {
  process.stderr.write(`[bench] ${message}\n`);
}

// Pins every thread of this process; children inherit it. Returns how many CPUs that is.
function pinCpus(list) {
  const r = spawnSync('taskset', ['-a', '-p', '-c', list, String(process.pid)], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`taskset failed: ${r.stderr}`);
  return os.availableParallelism();
}

async function benchRepo(name, repo, floorBinary, approaches, args) {
  const { result } = await inFreshHost((host) => host.request('benchRepo', {
    name, repo, modulePath: args.module, floorBinary, plan: args.plan[name],
  }));
  log(`${name}: peak RSS, one process per approach`);
  result.rss = await measureRss({
    repoDir: repo.dir, approaches, modulePath: args.module, floorBinary, calls: args.plan.rssCalls,
  });
  return result;
}

async function concurrencyScenario(dirs, expectedDirtyCount, args) {
  const { result } = await inFreshHost((host) => host.request('concurrency', {
    modulePath: args.module, dirs, rounds: args.plan.concurrencyRounds, expectedDirtyCount,
  }));
  return result;
}

function runCoreBench() {
  const candidates = ['build-bench/bench/core_bench', 'build-bench/core_bench'].map((p) => path.join(ROOT, p));
  const binary = candidates.find((p) => fs.existsSync(p));
  if (!binary) {
    return {
      skipped: 'no build-bench/bench/core_bench; configure with -DOSTREL_BUILD_BENCH=ON -DOSTREL_BUILD_ADDON=OFF',
    };
  }
  const r = spawnSync(binary, ['--benchmark_format=json'], { encoding: 'utf8', maxBuffer: 1 << 26, timeout: 300000 });
  if (r.status !== 0) return { skipped: `${binary} failed: ${(r.stderr || String(r.error)).split('\n')[0]}` };
  const parsed = JSON.parse(r.stdout);
  return {
    binary: path.relative(ROOT, binary),
    benchmarks: parsed.benchmarks.map((b) => ({
      name: b.name, real_time: b.real_time, cpu_time: b.cpu_time, time_unit: b.time_unit,
      bytes_per_second: b.bytes_per_second, items_per_second: b.items_per_second,
    })),
  };
}

function gitVersion() {
  return spawnSync('git', ['--version'], { encoding: 'utf8' }).stdout.trim();
}

async function main() {
  const args = parseArgs(process.argv.slice(2));
  args.plan = args.quick ? PLANS.quick : PLANS.full;
  const pinned = args.cpus ? pinCpus(args.cpus) : null;
  useBenchEnvironment();
  const started = performance.now();

  const names = (args.only || Object.keys(PROFILES)).filter((n) => args.plan[n]);
  if (names.length === 0) throw new Error('no repository selected (--quick measures small only)');
  const repos = ensureRepos(names, { many: names.includes('small'), log });
  const floorBinary = buildFloor();
  const approaches = loadApproaches({ modulePath: args.module });
  for (const a of approaches) if (!a.available) log(`${a.label} skipped: ${a.reason}`);

  const results = {
    meta: {
      date: new Date().toISOString(), cpus: os.availableParallelism?.() ?? os.cpus().length, pinnedCpus: args.cpus,
      node: process.version, git: gitVersion(), quick: args.quick, module: args.module, plan: args.plan,
    },
    repos: {},
    scenarios: {},
  };
  if (pinned) results.meta.cpus = pinned;

  for (const name of names) {
    results.repos[name] = await benchRepo(name, repos[name], floorBinary, approaches, args);
  }

  const ostrel = approaches.find((a) => a.name === 'ostrel');
  if (repos.smallMany) {
    log('64 reads at once, small repositories');
    results.scenarios.smallMany = await concurrencyScenario(repos.smallMany, repos.small.expected.dirtyCount, args);
  }
  if (repos.medium) {
    log('64 reads at once, medium repository');
    results.scenarios.mediumMany = await concurrencyScenario(
      new Array(64).fill(repos.medium.dir), repos.medium.expected.dirtyCount, args);
  }
  if (repos.small) {
    log(`host holding ${args.plan.hostBytes / GIB} GiB against a fresh host`);
    results.scenarios.bigHost = await bigHost({
      repoDir: repos.small.dir, names: ostrel.available ? ['ostrel', 'execFile'] : ['execFile'],
      modulePath: args.module, bytes: args.plan.hostBytes, rounds: args.plan.hostRounds, calls: args.plan.hostCalls,
    });
  }
  log('C++ microbenchmarks');
  results.coreBench = runCoreBench();
  results.meta.seconds = (performance.now() - started) / 1000;

  process.stdout.write(`${render(results)}\n`);
  const file = path.join(__dirname, args.quick ? 'results-quick.json' : 'results.json');
  fs.writeFileSync(file, `${JSON.stringify(results, null, 2)}\n`);
  log(`figures written to ${path.relative(process.cwd(), file)} (${results.meta.seconds.toFixed(0)} s)`);
}

main().catch((e) => {
  process.stderr.write(`${e.stack || e}\n`);
  process.exitCode = 1;
});
