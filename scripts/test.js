#!/usr/bin/env node
'use strict';
// Runs every test: the build with the C++ tests, the C++ tests through CTest, then the
// JavaScript tests with node --test. A failing part does not stop the later ones (only a
// failed build does, as there would be nothing to test); the last line names what failed.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..');

function defaultParts() {
  const testDir = path.join(root, 'node', 'test');
  const files = fs
    .readdirSync(testDir)
    .filter((name) => /\.test\.(c|m)?js$/.test(name))
    .map((name) => path.join(testDir, name));
  return [
    { name: 'build', command: process.execPath, args: [path.join(__dirname, 'build.js'), '-DOSTREL_BUILD_TESTS=ON'], required: true },
    { name: 'C++ tests', command: 'ctest', args: ['--test-dir', path.join(root, 'build'), '--output-on-failure', '--parallel', '2'] },
    { name: 'JavaScript tests', command: process.execPath, args: ['--test', ...files] },
  ];
}

// Runs the parts in order, each with inherited output, and gives [{ name, outcome }] where
// outcome is 'passed', 'failed' (with why) or 'not run'.
function runParts(parts, { stdio = 'inherit' } = {}) {
  const results = [];
  let stopped = false;
  for (const { name, command, args, required } of parts) {
    if (stopped) {
      results.push({ name, outcome: 'not run' });
      continue;
    }
    const child = spawnSync(command, args, { cwd: root, stdio });
    let why = null;
    if (child.error) why = `could not run ${command}: ${child.error.message}`;
    else if (child.signal) why = `killed by ${child.signal}`;
    else if (child.status !== 0) why = `exit status ${child.status}`;
    results.push(why ? { name, outcome: 'failed', why } : { name, outcome: 'passed' });
    if (why && required) stopped = true;
  }
  return results;
}

// One line for the end of the run.
function summary(results) {
  const failed = results.filter((r) => r.outcome === 'failed');
  if (failed.length === 0) return `npm test: passed (${results.map((r) => r.name).join(', ')})`;
  const notRun = results.filter((r) => r.outcome === 'not run');
  const parts = [`FAILED: ${failed.map((r) => `${r.name} (${r.why})`).join(', ')}`];
  if (notRun.length > 0) parts.push(`not run: ${notRun.map((r) => r.name).join(', ')}`);
  const passed = results.filter((r) => r.outcome === 'passed');
  if (passed.length > 0) parts.push(`passed: ${passed.map((r) => r.name).join(', ')}`);
  return `npm test: ${parts.join('; ')}`;
}

module.exports = { runParts, summary };

if (require.main === module) {
  const results = runParts(defaultParts());
  console.log(`\n${summary(results)}`);
  process.exitCode = results.some((r) => r.outcome !== 'passed') ? 1 : 0;
}
