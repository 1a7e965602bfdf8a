'use strict';
// The runtime runs with both its workers or not at all. Thread creation is made to fail
// with RLIMIT_NPROC, which counts a user's threads; each run gets a user id of its own
// (root is exempt from the limit, and ids are shared across processes). Those users load a
// copy of the addon, as they may not reach the checkout. Where the limit counts processes alone
// (macOS), nothing here can be made to fail.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { capabilities, moduleForOtherUsers, needs, runCommand } = require('./fixtures.js');

const TIMEOUT = { timeout: 120000 };
const root = process.getuid() === 0;
const shared = root && capabilities.threadLimit ? moduleForOtherUsers() : {};
const options = needs('threadLimit', {
  skip: root ? shared.skip ?? false : 'needs root to run node under other user ids',
});
const { addonFile } = shared;

// Counts the threads named ostrel-git in the process that evaluates it.
const COUNT_OURS = `() => require('node:fs').readdirSync('/proc/self/task').filter((t) => {
  try { return require('node:fs').readFileSync('/proc/self/task/' + t + '/comm', 'utf8').trim() === 'ostrel-git'; }
  catch { return false; }
}).length`;

// Node itself may hang when its own threads cannot be made: hence the short timeout.
function runAs(uid, args, { timeout = 8000 } = {}) {
  return runCommand(args[0], args.slice(1), { timeout, spawnOptions: { uid, gid: uid, cwd: '/' } });
}

describe('runtime start', options, () => {
  it('at load: both workers, or the diagnostic and an abort', TIMEOUT, async () => {
    const source = `require(${JSON.stringify(addonFile)}); console.log('workers', (${COUNT_OURS})())`;
    // From 1: a host that makes its own threads later than Node.js (Bun) must still meet a
    // limit that leaves none for ours.
    const limits = Array.from({ length: 16 }, (_, i) => i + 1);
    const runs = await Promise.all(
      limits.map((n) => runAs(61300 + n, ['prlimit', `--nproc=${n}:${n}`, process.execPath, '-e', source])),
    );
    const seen = { aborted: 0, started: 0 };
    runs.forEach((run, i) => {
      const what = `nproc ${limits[i]}: ${JSON.stringify(run)}`;
      if (run.stderr.includes('Create Ostrel Git runtime failed: ')) {
        assert.match(run.stderr, /Create Ostrel Git runtime failed: Resource temporarily unavailable/, what);
        assert.equal(run.signal, 'SIGABRT', what);
        assert.equal(run.stdout, '', what);
        seen.aborted++;
      } else if (run.code === 0) {
        assert.equal(run.stdout, 'workers 2\n', what);
        seen.started++;
      } else {
        // The host's own start failed before the module was loaded (Deno's message names its
        // arguments, the addon's path among them).
        assert.doesNotMatch(run.stdout, /workers/, what);
        assert.doesNotMatch(run.stderr, /Ostrel Git/, what);
      }
    });
    assert.ok(seen.aborted > 0 && seen.started > 0, JSON.stringify(seen));
  });

  it('at a later start: an error thrown into JavaScript, and no worker', TIMEOUT, async () => {
    // The first environment loads the module for good (RTLD_NODELETE, 0x1000 in glibc; Node
    // does not name it) and goes; the next registration must then start a runtime of its
    // own, with no thread left to make one.
    const source = `
      const { Worker } = require('node:worker_threads');
      const { execFileSync } = require('node:child_process');
      const fs = require('node:fs');
      const { RTLD_NOW } = require('node:os').constants.dlopen;
      const RTLD_NODELETE = 0x1000;
      const file = ${JSON.stringify(addonFile)};
      const ours = ${COUNT_OURS};
      new Worker(\`process.dlopen({ exports: {} }, \${JSON.stringify(file)}, \${RTLD_NOW | RTLD_NODELETE})\`, { eval: true })
        .on('exit', () => setTimeout(() => {
          const before = ours();
          const threads = fs.readdirSync('/proc/self/task').length;
          execFileSync('prlimit', ['--pid', String(process.pid), '--nproc=' + threads + ':' + threads]);
          let error;
          try { process.dlopen({ exports: {} }, file, RTLD_NOW | RTLD_NODELETE); } catch (e) { error = e; }
          console.log(JSON.stringify({ before, message: error && error.message, after: ours() }));
        }, 200));
    `;
    const run = await runAs(61299, [process.execPath, '-e', source]);
    assert.equal(run.code, 0, JSON.stringify(run));
    assert.deepEqual(JSON.parse(run.stdout), {
      before: 0,
      message: 'Create Ostrel Git runtime failed: Resource temporarily unavailable',
      after: 0,
    });
  });
});
