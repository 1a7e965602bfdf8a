#!/usr/bin/env node
'use strict';
// The one entry of the benchmarks (npm run bench -- OPTIONS). Suites:
//   repos  readWorktreeState against the floor (a C++ program that only runs git) and against
//          what users would pick instead, on generated repositories, then under load
//   read   read_worktree in C++ against the floor, one read and 64 at once (no Node.js)
//   core   parser and fingerprint microbenchmarks (C++)
//   polling steady polling of the wide repository (small with --quick), no collection forced,
//          a fresh process per approach and mode; the repos suite runs it after wide (small)
//          when --suite does not name it
//
//   node bench/run.js [--suite=all|repos,read,core,polling] [--quick] [--only=small,medium,large,wide]
//                     [--cpus=N] [--module=PATH]
//
// --suite   the suites to run, comma-separated (default all: repos, read, core)
// --quick   few iterations, the small repository only: a smoke run
// --only    the repositories of the repos suite (the scenarios that need one follow it)
// --cpus    pin the whole run (and every child): N for the first N CPUs, or a taskset list (12-13)
// --module  what to require for readWorktreeState (default: this package)
// --compare another build to measure beside it (a package directory or a .node file)
// --posix   build the POSIX back end (build-posix) and compare with it: its wall time on each
//           repository beside this build's, as a ratio with a goal line, e.g.
//             npm run bench -- --posix --suite=repos --only=small,medium,large

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { performance } = require('node:perf_hooks');
const { ensureRepos, PROFILES } = require('./repos.js');
const { useBenchEnvironment, buildFloor, loadApproaches } = require('./approaches.js');
const { inFreshHost, measureRss, bigHost } = require('./scenarios.js');
const { coreSuite, readSuite } = require('./native.js');
const { render } = require('./report.js');

const ROOT = path.resolve(__dirname, '..');
const GIB = 1024 * 1024 * 1024;
const SUITES = ['repos', 'read', 'core'];
const EXTRA_SUITES = ['polling'];
const POLLED = ['ostrel', 'ostrelB', 'execFileSplit'];
// A fresh process's longest turn varies from one process to the next: the median of these.
const TURN_PROCESSES = 3;

// rounds x calls per approach for the timing pass, then for the block pass.
const PLANS = {
  full: {
    small: { rounds: 10, calls: 10, blockRounds: 2, blockCalls: 5 },
    medium: { rounds: 8, calls: 5, blockRounds: 1, blockCalls: 5 },
    large: { rounds: 8, calls: 3, blockRounds: 1, blockCalls: 3 },
    wide: { rounds: 6, calls: 3, blockRounds: 1, blockCalls: 2 },
    concurrencyRounds: 5, hostRounds: 10, hostCalls: 10, hostBytes: 2 * GIB, rssCalls: 3, stderrRounds: 3,
    polling: { repo: 'wide', warmup: 3, reads: 12, gap: 20 },
  },
  quick: {
    small: { rounds: 2, calls: 5, blockRounds: 1, blockCalls: 3 },
    concurrencyRounds: 1, hostRounds: 2, hostCalls: 5, hostBytes: GIB / 4, rssCalls: 1, stderrRounds: 1,
    polling: { repo: 'small', warmup: 1, reads: 2, gap: 20 },
  },
};

function parseArgs(argv) {
  const args = { suites: SUITES, quick: false, only: null, cpus: null, module: ROOT };
  for (const arg of argv) {
    const [key, value] = arg.split(/=(.*)/s);
    if (key === '--suite') args.suites = value === 'all' ? SUITES : value.split(',').filter(Boolean);
    else if (key === '--quick') args.quick = true;
    else if (key === '--only') args.only = value.split(',').filter(Boolean);
    else if (key === '--cpus') args.cpus = /^\d+$/.test(value) ? `0-${Number(value) - 1}` : value;
    else if (key === '--module') args.module = path.resolve(value);
    else if (key === '--compare') args.compare = path.resolve(value);
    else if (key === '--posix') args.posix = true;
    else throw new Error(`unknown option ${arg}`);
  }
  for (const name of args.suites) if (!SUITES.includes(name) && !EXTRA_SUITES.includes(name)) throw new Error(`unknown suite ${name}`);
  const known = Object.keys(PROFILES);
  for (const name of args.only || []) if (!known.includes(name)) throw new Error(`unknown repository ${name}`);
  if (args.posix && args.compare) throw new Error('--posix and --compare both name the compared build');
  args.modules = { modulePath: args.module, compare: args.compare };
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
    name, repo, modules: args.modules, floorBinary, plan: args.plan[name],
  }));
  log(`${name}: longest turns, ${TURN_PROCESSES} fresh processes per approach`);
  const wait = Math.max(1, Math.round(result.approaches.floor.wall.median));
  for (const [key, a] of Object.entries(result.approaches)) {
    if (key === 'floor' || a.unavailable) continue;
    const runs = [];
    for (let i = 0; i < TURN_PROCESSES; i++) {
      const { result: alone } = await inFreshHost((host) => host.request('turnsAlone', {
        name: key, modules: args.modules, dir: repo.dir, plan: args.plan[name], wait, floorBinary,
      }));
      runs.push(alone);
    }
    runs.sort((x, y) => x.wall - y.wall);
    const median = runs[Math.floor(runs.length / 2)];
    a.longestBlockShared = a.longestBlock;
    a.longestBlockCpuShared = a.longestBlockCpu;
    a.longestBlockWaitShared = a.longestBlockWait;
    a.longestBlock = median.wall;
    a.longestBlockCpu = median.cpu;
    a.longestBlockWait = median.waited;
    a.longestBlockRuns = runs.map((run) => run.wall);
  }
  log(`${name}: peak RSS, one process per approach`);
  result.rss = await measureRss({
    repoDir: repo.dir, approaches, modules: args.modules, floorBinary, calls: args.plan.rssCalls,
  });
  return result;
}

// Each approach and mode in a fresh host: what one poller's heap holds is the figure.
async function pollingScenario(repo, args) {
  const { repo: name, ...plan } = args.plan.polling;
  const out = { repo: name, dirtyCount: repo.expected.dirtyCount, ...plan, approaches: {} };
  const approaches = loadApproaches(args.modules).filter((a) => POLLED.includes(a.name));
  const { MODES } = require('./polling.js');
  for (const a of approaches) {
    if (!a.available) {
      out.approaches[a.name] = { unavailable: a.reason };
      continue;
    }
    out.approaches[a.name] = {};
    for (const mode of MODES) {
      log(`steady polling on ${name}: ${a.label}, ${mode}`);
      const { result } = await inFreshHost((host) => host.request('polling', {
        name: a.name, modules: args.modules, dir: repo.dir, mode, plan, expectedDirtyCount: repo.expected.dirtyCount,
      }));
      out.approaches[a.name][mode] = result;
    }
  }
  return out;
}

async function concurrencyScenario(dirs, expectedDirtyCount, args) {
  const { result } = await inFreshHost((host) => host.request('concurrency', {
    modules: args.modules, dirs, rounds: args.plan.concurrencyRounds, expectedDirtyCount,
  }));
  return result;
}

// The file the package's loader picks (a prebuilt binary before build/), for the heading.
function addonFile(modulePath) {
  if (!fs.existsSync(path.join(modulePath, 'lib', 'load_addon.js'))) return modulePath;
  const { candidates } = require(path.join(modulePath, 'lib', 'load_addon.js'));
  const found = candidates(modulePath).find((f) => fs.existsSync(f));
  return found && path.relative(ROOT, found);
}

// The back end of the build that `file` (an addon, or a package directory) belongs to, as the
// build's ostrel_capabilities says; undefined where there is none beside it.
function backendOf(file) {
  const addon = file && (fs.existsSync(path.join(file, 'lib', 'load_addon.js')) ? addonFile(file) : file);
  const tool = addon && path.join(path.dirname(path.resolve(ROOT, addon)), 'ostrel_capabilities');
  if (!tool || !fs.existsSync(tool)) return undefined;
  return JSON.parse(spawnSync(tool, { encoding: 'utf8' }).stdout).backend;
}

// Builds the POSIX back end into build-posix (incrementally) and gives its addon.
function buildPosix() {
  log('building the POSIX back end into build-posix');
  const source = "require('./scripts/build.js').build({ buildDir: 'build-posix', configureArgs: ['-DOSTREL_PLATFORM=posix'] })";
  // The build's output goes to standard error: standard output carries the report.
  const built = spawnSync(process.execPath, ['-e', source], { cwd: ROOT, stdio: ['ignore', process.stderr, 'inherit'] });
  if (built.status !== 0) throw new Error('could not build the POSIX back end');
  return path.join(ROOT, 'build-posix', 'ostrel_git.node');
}

function gitVersion() {
  return spawnSync('git', ['--version'], { encoding: 'utf8' }).stdout.trim();
}

// CPU model, kernel and distribution, for the figures' heading.
function machineLine() {
  const model = /^model name\s*:\s*(.*)$/m.exec(fs.readFileSync('/proc/cpuinfo', 'latin1'));
  const release = /^PRETTY_NAME="?([^"\n]*)/m.exec(fs.existsSync('/etc/os-release') ? fs.readFileSync('/etc/os-release', 'utf8') : '');
  return [model && model[1], `${os.cpus().length} CPUs`, release && release[1], `Linux ${os.release()}`]
    .filter(Boolean).join(', ');
}

async function reposSuite(args, results) {
  const names = (args.only || Object.keys(PROFILES)).filter((n) => args.plan[n]);
  if (names.length === 0) throw new Error('no repository selected (--quick measures small only)');
  const repos = ensureRepos(names, { many: names.includes('small'), log });
  const floorBinary = buildFloor();
  const approaches = loadApproaches(args.modules);
  for (const a of approaches) if (!a.available) log(`${a.label} skipped: ${a.reason}`);

  for (const name of names) {
    results.repos[name] = await benchRepo(name, repos[name], floorBinary, approaches, args);
    if (name === args.plan.polling.repo && !args.suites.includes('polling')) {
      results.scenarios.polling = await pollingScenario(repos[name], args);
    }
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
    log('a stderr of 256 MiB, on the output limit');
    const { result } = await inFreshHost((host) => host.request('hugeStderr', {
      modules: args.modules, dir: repos.small.dir, rounds: args.plan.stderrRounds,
    }));
    results.scenarios.hugeStderr = result;
    log(`host holding ${args.plan.hostBytes / GIB} GiB against a fresh host`);
    results.scenarios.bigHost = await bigHost({
      repoDir: repos.small.dir, names: ostrel.available ? ['ostrel', 'execFile'] : ['execFile'],
      modules: args.modules, bytes: args.plan.hostBytes, rounds: args.plan.hostRounds, calls: args.plan.hostCalls,
    });
  }
}

function resultsFile(args) {
  const tags = [args.quick && 'quick', args.cpus && `cpus${args.cpus}`].filter(Boolean);
  return path.join(__dirname, `results${tags.map((t) => `-${t}`).join('')}.json`);
}

async function main() {
  const args = parseArgs(process.argv.slice(2));
  args.plan = args.quick ? PLANS.quick : PLANS.full;
  if (args.posix) {
    args.compare = buildPosix();
    args.modules.compare = args.compare;
  }
  const pinned = args.cpus ? pinCpus(args.cpus) : null;
  useBenchEnvironment();
  const started = performance.now();

  const results = {
    meta: {
      date: new Date().toISOString(), cpus: os.availableParallelism?.() ?? os.cpus().length, pinnedCpus: args.cpus,
      machine: machineLine(), loadAverage: os.loadavg()[0], node: process.version, git: gitVersion(), quick: args.quick, suites: args.suites,
      module: args.module, compare: args.compare, addon: addonFile(args.module), plan: args.plan,
      backend: backendOf(args.module), compareBackend: backendOf(args.compare),
    },
    repos: {},
    scenarios: {},
  };
  if (pinned) results.meta.cpus = pinned;

  if (args.suites.includes('repos')) await reposSuite(args, results);
  if (args.suites.includes('polling')) {
    const name = args.plan.polling.repo;
    results.scenarios.polling = await pollingScenario(ensureRepos([name], { log })[name], args);
  }
  if (args.suites.includes('read')) {
    results.readBench = readSuite({ quick: args.quick, repos: ensureRepos(['small', 'large'], { many: true, log }), log });
  }
  if (args.suites.includes('core')) results.coreBench = coreSuite({ quick: args.quick, log });
  results.meta.seconds = (performance.now() - started) / 1000;
  results.meta.loadAverageAtEnd = os.loadavg()[0];

  // Saved before the report, so that a run outlives a fault in the report.
  const file = resultsFile(args);
  fs.writeFileSync(file, `${JSON.stringify(results, null, 2)}\n`);
  process.stdout.write(`${render(results)}\n`);
  fs.writeFileSync(file, `${JSON.stringify(results, null, 2)}\n`);
  log(`figures written to ${path.relative(process.cwd(), file)} (${results.meta.seconds.toFixed(0)} s)`);
}

main().catch((e) => {
  process.stderr.write(`${e.stack || e}\n`);
  process.exitCode = 1;
});
