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

module.exports = { referenceNode, nodeRead, scriptFile };
