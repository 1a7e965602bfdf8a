'use strict';
// The package's entry points, CommonJS and ES module, give the addon's one function.
const { it } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');

it('require gives exactly readWorktreeState', () => {
  assert.deepEqual(Object.keys(require('ostrel-git')), ['readWorktreeState']);
});

it('import gives the named function and, as default, the object require gives', async () => {
  const required = require('ostrel-git');
  const imported = await import('ostrel-git');
  assert.deepEqual(Object.keys(imported).sort(), ['default', 'readWorktreeState']);
  assert.equal(imported.default, required);
  assert.equal(imported.readWorktreeState, required.readWorktreeState);
});

it('both import forms work in an ES module', async () => {
  const source = "import pkg from 'ostrel-git'; import { readWorktreeState } from 'ostrel-git';\n" +
    "if (typeof pkg.readWorktreeState !== 'function' || pkg.readWorktreeState !== readWorktreeState) process.exit(3);";
  execFileSync(process.execPath, ['--input-type=module', '-e', source], { cwd: __dirname, stdio: 'pipe' });
});
