'use strict';
// The C++ suites, built in build-bench/ with CMake: core (parser and fingerprint
// microbenchmarks, google-benchmark) and read (read_worktree against the floor, no Node.js).

const path = require('node:path');
const { spawnSync } = require('node:child_process');

const ROOT = path.resolve(__dirname, '..');
const BUILD_DIR = path.join(ROOT, 'build-bench');

function run(command, args, options = {}) {
  const r = spawnSync(command, args, { encoding: 'utf8', maxBuffer: 1 << 26, ...options });
  if (r.error) throw r.error;
  if (r.status !== 0) {
    throw new Error(`${path.basename(command)} ${args.join(' ')} failed (${r.status}):\n${r.stderr || ''}`);
  }
  return r.stdout;
}

// Configures once and builds the target; returns the binary's path.
function buildTarget(target, log) {
  log(`building ${target} in ${path.relative(process.cwd(), BUILD_DIR) || '.'}`);
  run('cmake', ['-S', ROOT, '-B', BUILD_DIR, '-DCMAKE_BUILD_TYPE=Release', '-DOSTREL_BUILD_BENCH=ON',
    '-DOSTREL_BUILD_ADDON=OFF']);
  run('cmake', ['--build', BUILD_DIR, '--target', target, '--parallel']);
  return path.join(BUILD_DIR, 'bench', target);
}

function coreSuite({ quick, log }) {
  const binary = buildTarget('core_bench', log);
  log('C++ microbenchmarks');
  const args = ['--benchmark_format=json', ...(quick ? ['--benchmark_min_time=0.01'] : [])];
  const parsed = JSON.parse(run(binary, args, { timeout: 600000 }));
  return {
    binary: path.relative(ROOT, binary),
    benchmarks: parsed.benchmarks.map((b) => ({
      name: b.name, real_time: b.real_time, cpu_time: b.cpu_time, time_unit: b.time_unit,
      bytes_per_second: b.bytes_per_second, items_per_second: b.items_per_second,
    })),
  };
}

// repos: from ensureRepos(['small', 'large'], { many: true }). The gits get this process's
// environment, which the driver has made the one readWorktreeState hands to git.
function readSuite({ quick, repos, log }) {
  const binary = buildTarget('read_bench', log);
  log('read_worktree in C++ against the floor');
  const rounds = quick ? 10 : 100;
  const out = run(binary, [String(rounds), repos.small.dir, repos.large.dir, ...repos.smallMany],
    { timeout: 1200000 });
  return { binary: path.relative(ROOT, binary), ...JSON.parse(out) };
}

module.exports = { coreSuite, readSuite };
