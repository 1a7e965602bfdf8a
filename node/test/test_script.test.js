'use strict';
// scripts/test.js: every part runs even when an earlier one fails, except after a failed build,
// and the last line names the parts that failed.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { runParts, summary } = require('../../scripts/test.js');

// A part that runs and exits with `status`.
const part = (name, status, extra = {}) => ({
  name,
  command: process.execPath,
  args: ['-e', `process.exit(${status})`],
  ...extra,
});

describe('npm test driver', () => {
  const cases = [
    {
      name: 'everything passes',
      parts: [part('build', 0, { required: true }), part('C++ tests', 0), part('JavaScript tests', 0)],
      outcomes: ['passed', 'passed', 'passed'],
      line: 'npm test: passed (build, C++ tests, JavaScript tests)',
    },
    {
      name: 'the JavaScript tests run after the C++ tests fail',
      parts: [part('build', 0, { required: true }), part('C++ tests', 8), part('JavaScript tests', 0)],
      outcomes: ['passed', 'failed', 'passed'],
      line: 'npm test: FAILED: C++ tests (exit status 8); passed: build, JavaScript tests',
    },
    {
      name: 'both test parts fail',
      parts: [part('build', 0, { required: true }), part('C++ tests', 1), part('JavaScript tests', 1)],
      outcomes: ['passed', 'failed', 'failed'],
      line: 'npm test: FAILED: C++ tests (exit status 1), JavaScript tests (exit status 1); passed: build',
    },
    {
      name: 'a failed build stops the rest',
      parts: [part('build', 2, { required: true }), part('C++ tests', 0), part('JavaScript tests', 0)],
      outcomes: ['failed', 'not run', 'not run'],
      line: 'npm test: FAILED: build (exit status 2); not run: C++ tests, JavaScript tests',
    },
  ];
  for (const { name, parts, outcomes, line } of cases) {
    it(name, () => {
      const results = runParts(parts, { stdio: 'pipe' });
      assert.deepEqual(results.map((r) => r.outcome), outcomes);
      assert.equal(summary(results), line);
    });
  }

  it('counts a command that cannot start as a failure and goes on', () => {
    const results = runParts(
      [{ name: 'C++ tests', command: '/nonexistent/ctest', args: [] }, part('JavaScript tests', 0)],
      { stdio: 'pipe' },
    );
    assert.deepEqual(results.map((r) => r.outcome), ['failed', 'passed']);
    assert.match(summary(results), /^npm test: FAILED: C\+\+ tests \(could not run \/nonexistent\/ctest: .*ENOENT.*\); passed: JavaScript tests$/);
  });
});
