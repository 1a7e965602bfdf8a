#!/usr/bin/env node
'use strict';
// Configures and builds the addon with CMake. The Node-API headers come from the
// node-api-headers package, so nothing is downloaded beyond the npm registry.
// Extra arguments go to the CMake configure step, e.g. -DOSTREL_BUILD_TESTS=ON.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const os = require('node:os');

const root = path.resolve(__dirname, '..');

function run(command, args) {
  const result = spawnSync(command, args, { cwd: root, stdio: 'inherit' });
  if (result.error) {
    console.error(`ostrel-git: could not run ${command}: ${result.error.message}`);
    process.exit(1);
  }
  if (result.status !== 0) process.exit(result.status ?? 1);
}

// Whether an executable file `name` is on `env`'s PATH.
function onPath(name, env = process.env) {
  return (env.PATH ?? '').split(path.delimiter).some((dir) => {
    const file = path.join(dir || '.', name);
    try {
      fs.accessSync(file, fs.constants.X_OK);
      return fs.statSync(file).isFile();
    } catch {
      return false;
    }
  });
}

function build({ buildDir = 'build', configureArgs = [] } = {}) {
  const headers = require('node-api-headers').include_dir;
  run('cmake', [
    '-S', root,
    '-B', path.join(root, buildDir),
    '-DCMAKE_BUILD_TYPE=Release',
    `-DNODE_API_HEADERS_DIR=${headers}`,
    ...configureArgs,
  ]);
  const jobs = String(Math.max(1, os.availableParallelism?.() ?? os.cpus().length));
  run('cmake', ['--build', path.join(root, buildDir), '--parallel', jobs]);
}

module.exports = { build, run, root, onPath };

if (require.main === module) build({ configureArgs: process.argv.slice(2) });
