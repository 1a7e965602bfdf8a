'use strict';
// The launcher that makes this kernel answer like a 4.18 one for the calls the addon has
// fallbacks for; it checks its own filter before running the command.
const { it } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const path = require('node:path');
const { needs, root, tempDir } = require('./fixtures.js');

// Only a back end with kernel fallbacks has a use for it (scripts/test-prebuilds.sh old-kernel).
it('old-kernel refuses the calls, passes the filter on to what it starts, and runs the command', needs('kernelFallbacks'), (t) => {
  const launcher = path.join(tempDir(t), 'old-kernel');
  execFileSync('cc', [
    '-O2',
    '-Wall',
    '-Wextra',
    '-Werror',
    '-o',
    launcher,
    path.join(root, 'scripts', 'old-kernel.c'),
  ]);
  const cases = [
    // A grandchild still runs under the filter (mode 2).
    { args: ['sh', '-c', 'sh -c "grep ^Seccomp: /proc/self/status"; exit 7'], status: 7, stdout: /^Seccomp:\s+2$/m },
    { args: ['/nonexistent/command'], status: 127, stderr: /cannot run \/nonexistent\/command/ },
    { args: [], status: 2, stderr: /usage/ },
  ];
  for (const { args, status, stdout = /(?:)/, stderr = /^$/ } of cases) {
    const result = spawnSync(launcher, args, { encoding: 'utf8' });
    assert.equal(result.status, status, `${args.join(' ')}: ${result.stderr}`);
    assert.match(result.stdout, stdout);
    assert.match(result.stderr, stderr);
  }
});
