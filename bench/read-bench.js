#!/usr/bin/env node
'use strict';
// Builds the C++ read benchmark and runs it on the generated repositories:
// read_worktree against the bare git process, and 64 reads at once against 8 at a time.
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { ensureRepos, hermeticEnv } = require('./repos.js');

const root = path.resolve(__dirname, '..');
const buildDir = path.join(root, 'build-bench');

function run(command, args, options = {}) {
  const result = spawnSync(command, args, { stdio: 'inherit', ...options });
  if (result.status !== 0) process.exit(result.status ?? 1);
}

run('cmake', ['-S', root, '-B', buildDir, '-DCMAKE_BUILD_TYPE=Release', '-DOSTREL_BUILD_BENCH=ON',
  '-DOSTREL_BUILD_ADDON=OFF']);
run('cmake', ['--build', buildDir, '--target', 'read_bench', '--parallel']);
const repos = ensureRepos(['small', 'large'], { many: true, log: (line) => console.error(line) });
const rounds = process.argv.includes('--quick') ? '10' : '100';
run(path.join(buildDir, 'bench', 'read_bench'),
  [rounds, repos.small.dir, repos.large.dir, ...repos.smallMany], { env: hermeticEnv() });
