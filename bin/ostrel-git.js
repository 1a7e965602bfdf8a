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

// --watch runs until interrupted: the first signal ends it cleanly, a second one at once.
// Other runs keep the default handling.
function interruptSignal() {
  const interrupted = new AbortController();
  for (const name of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
    process.once(name, () => {
      interrupted.abort();
      process.once(name, () => process.exit(128 + require('node:os').constants.signals[name]));
    });
  }
  return interrupted.signal;
}

run({
  argv: process.argv.slice(2),
  interruptSignal,
  env: process.env,
  stdout: process.stdout,
  stderr: process.stderr,
  readWorktreeState,
}).then((status) => {
  process.exitCode = status;
});
