'use strict';
// The package's entry points, CommonJS and ES module, give the addon's one function.
const { it } = require('node:test');
const assert = require('node:assert/strict');

it('require and import both give exactly readWorktreeState', async () => {
  const required = require('ostrel-git');
  assert.deepEqual(Object.keys(required), ['readWorktreeState']);
  const imported = await import('ostrel-git');
  assert.deepEqual(Object.keys(imported), ['readWorktreeState']);
  assert.equal(imported.readWorktreeState, required.readWorktreeState);
});
