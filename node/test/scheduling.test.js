'use strict';
// How the module's threads share the CPUs with the host's: where the kernel has custom slices
// the runtime's threads run in short ones and under the batch policy, so that a JavaScript
// thread waits for a CPU a fraction of a millisecond instead of a whole slice, and is never
// preempted by their wakeups; the gits they start keep the system's slice.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');

const { modulePath, needs, fakeGit, tempDir, threadsNamed, threadIdsNamed, waitFor } = require('./fixtures.js');

const { readWorktreeState } = require(modulePath);

// The slice the runtime's threads ask for, in ns.
const SHORT_SLICE = 300000;

const SCHED_OTHER = 0;
const SCHED_BATCH = 3;

// A field of a /proc/.../sched file: se.slice in ns, or policy.
function field(text, name) {
  const m = new RegExp(`^${name.replace('.', '\\.')}\\s*:\\s*(\\d+)$`, 'm').exec(text);
  assert.ok(m, `no ${name} in ${text}`);
  return Number(m[1]);
}
const sliceIn = (text) => field(text, 'se.slice');
const policyIn = (text) => field(text, 'policy');

describe('scheduling', () => {
  it("the runtime's threads give way in short batch slices, the JavaScript thread runs as the system has it", needs('customSlices'), async () => {
    assert.equal(threadsNamed('ostrel-git'), 2);
    // The starter names the threads; each asks for its slice itself once it runs.
    const scheduling = () =>
      threadIdsNamed('ostrel-git').map((tid) => {
        const sched = fs.readFileSync(`/proc/self/task/${tid}/sched`, 'utf8');
        return { tid, slice: sliceIn(sched), policy: policyIn(sched) };
      });
    const givingWay = ({ slice, policy }) => slice === SHORT_SLICE && policy === SCHED_BATCH;
    await waitFor(() => scheduling().every(givingWay), { timeout: 5000 });
    for (const thread of scheduling()) {
      assert.deepEqual(thread, { tid: thread.tid, slice: SHORT_SLICE, policy: SCHED_BATCH });
    }
    const own = fs.readFileSync('/proc/thread-self/sched', 'utf8');
    assert.notEqual(sliceIn(own), SHORT_SLICE);
    assert.equal(policyIn(own), SCHED_OTHER);
  });

  // With the short slice's early deadlines, git's preload threads (up to 20) would win every
  // pick over the JavaScript thread and keep it waiting for tens of milliseconds.
  // It keeps the batch policy, which measured costs it nothing.
  it("git runs in the system's slice, not the runtime threads' short one", needs('customSlices'), async (t) => {
    const bin = fakeGit(t, 'cat /proc/$$/sched >&2\nexit 3');
    const system = sliceIn(fs.readFileSync('/proc/thread-self/sched', 'utf8'));
    const reads = await Promise.all(
      Array.from({ length: 4 }, () => readWorktreeState(tempDir(t), { PATH: bin })),
    );
    for (const { error } of reads) {
      assert.equal(error.exitCode, 3);
      assert.equal(sliceIn(error.stderr), system);
      assert.equal(policyIn(error.stderr), SCHED_BATCH);
    }
  });
});
