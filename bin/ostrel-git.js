#!/usr/bin/env node
'use strict';
const { run } = require('../lib/cli/main.js');

// Loaded on first use, so --help and usage errors work even where the addon is not built.
const readWorktreeState = (directory, environment) =>
  require('../index.js').readWorktreeState(directory, environment);

// A reader that goes away early (`| head`) is no failure of ours.
process.stdout.on('error', (error) => {
  if (error.code !== 'EPIPE') throw error;
  process.exit(process.exitCode ?? 0);
});

run({
  argv: process.argv.slice(2),
  env: process.env,
  stdout: process.stdout,
  stderr: process.stderr,
  readWorktreeState,
}).then((status) => {
  process.exitCode = status;
});
