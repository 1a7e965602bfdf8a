'use strict';
// Fixtures of the suite that runs under every supported runtime (node --test, bun test, deno
// test): the runtime under test is the one running this file, Node.js is the reference.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { modulePath, tempDir } = require('../fixtures.js');

// The Node.js whose reads the others must equal; test-runtimes.sh names it, as a runtime's
// test runner may put its own `node` first on PATH.
const referenceNode = process.env.OSTREL_GIT_REFERENCE_NODE || 'node';

// The result Node.js gives for a read of `directory` with `environment`, as plain data.
function nodeRead(directory, environment) {
  const source = `
    require(process.env.OSTREL_GIT_MODULE).readWorktreeState(${JSON.stringify(directory)}, ${JSON.stringify(environment)})
      .then((result) => process.stdout.write(JSON.stringify(result)));
  `;
  const run = spawnSync(referenceNode, ['-e', source], {
    encoding: 'utf8',
    env: { ...process.env, OSTREL_GIT_MODULE: modulePath },
    maxBuffer: 1 << 28,
    timeout: 60000,
  });
  if (run.error) throw run.error;
  if (run.status !== 0) throw new Error(`${referenceNode} exited with ${run.status ?? run.signal}: ${run.stderr}`);
  return JSON.parse(run.stdout);
}

// A file holding `source` (CommonJS, whatever the runtime takes a bare .js for), for a
// worker or a host process to run.
function scriptFile(t, source) {
  const file = path.join(tempDir(t, 'ostrel-git-script-'), 'script.cjs');
  fs.writeFileSync(file, source);
  return file;
}

// Whether a signal listener added while that signal is being delivered waits for the next one,
// as the command's second Ctrl-C relies on; asked of a host of this runtime, once.
let laterSignalListener;
function signalListenerWaits() {
  laterSignalListener ??= (() => {
    const probe = `
      process.once('SIGUSR2', () => {
        process.once('SIGUSR2', () => console.log('at once'));
        setTimeout(() => console.log('waited'), 100);
      });
      process.kill(process.pid, 'SIGUSR2');
      setTimeout(() => {}, 200);
    `;
    const run = spawnSync(process.execPath, ['-e', probe], { encoding: 'utf8', timeout: 10000 });
    return run.stdout.trim() === 'waited';
  })();
  return laterSignalListener;
}

const SKIPS = {
  laterSignalListener: [signalListenerWaits, "needs a signal listener added during that signal's delivery to wait for the next one"],
};

// node:test options that skip, naming what the runtime lacks, where it lacks `what`.
function runtimeNeeds(what, options = {}) {
  const [has, skip] = SKIPS[what];
  return has() ? options : { ...options, skip };
}

module.exports = { referenceNode, nodeRead, scriptFile, runtimeNeeds };
