'use strict';
// How the module's threads share the CPUs with the host's: where the kernel has custom slices
// the runtime's threads run in short ones, so that a JavaScript thread that wakes waits for a
// CPU a fraction of a millisecond instead of a whole slice; the gits they start do not.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');

const { modulePath, needs, fakeGit, tempDir, threadsNamed } = require('./fixtures.js');

const { readWorktreeState } = require(modulePath);

// The slice the runtime's threads ask for, in ns.
const SHORT_SLICE = 300000;

// The se.slice of a /proc/.../sched file, in ns.
function sliceIn(text) {
  const m = /^se\.slice\s*:\s*(\d+)$/m.exec(text);
  assert.ok(m, `no se.slice in ${text}`);
  return Number(m[1]);
}

function runtimeThreadIds() {
  return fs.readdirSync('/proc/self/task').filter((tid) => {
    try {
      return fs.readFileSync(`/proc/self/task/${tid}/comm`, 'utf8').trim() === 'ostrel-git';
    } catch {
      return false;
    }
  });
}

describe('scheduling', () => {
  it("the runtime's threads run in short slices, the JavaScript thread in the system's", needs('customSlices'), () => {
    assert.equal(threadsNamed('ostrel-git'), 2);
    for (const tid of runtimeThreadIds()) {
      assert.equal(sliceIn(fs.readFileSync(`/proc/self/task/${tid}/sched`, 'utf8')), SHORT_SLICE, `thread ${tid}`);
    }
    assert.notEqual(sliceIn(fs.readFileSync('/proc/thread-self/sched', 'utf8')), SHORT_SLICE);
  });

  // With the short slice's early deadlines, git's preload threads (up to 20) would win every
  // pick over the JavaScript thread and keep it waiting for tens of milliseconds.
  it("git runs in the system's slice, not the runtime threads' short one", needs('customSlices'), async (t) => {
    const bin = fakeGit(t, 'cat /proc/$$/sched >&2\nexit 3');
    const system = sliceIn(fs.readFileSync('/proc/thread-self/sched', 'utf8'));
    const reads = await Promise.all(
      Array.from({ length: 4 }, () => readWorktreeState(tempDir(t), { PATH: bin })),
    );
    for (const { error } of reads) {
      assert.equal(error.exitCode, 3);
      assert.equal(sliceIn(error.stderr), system);
    }
  });
});
