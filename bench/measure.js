'use strict';
// Timing tools: per-call wall and JavaScript-thread time, a sampler of the longest block of
// the JavaScript thread, and a counter of live git children read from /proc on another thread.

const fs = require('node:fs');
const v8 = require('node:v8');
const vm = require('node:vm');
const { performance } = require('node:perf_hooks');
const { Worker } = require('node:worker_threads');

// A full collection between measured calls, so that no call pays for garbage that an earlier
// one left (an approach's own scavenges during its call still count).
v8.setFlagsFromString('--expose-gc');
const collectGarbage = vm.runInNewContext('gc');

// Peak resident size of this process image in KiB. VmHWM, because getrusage's maxrss survives
// fork and exec and so starts at the forking parent's size.
function peakRssKiB() {
  try {
    const m = /^VmHWM:\s+(\d+) kB/m.exec(fs.readFileSync('/proc/self/status', 'latin1'));
    if (m) return Number(m[1]);
  } catch {
    // no /proc: fall through
  }
  return process.resourceUsage().maxRSS;
}

function summarize(values) {
  if (values.length === 0) return null;
  const sorted = values.slice().sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  const median = sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
  const mean = sorted.reduce((s, v) => s + v, 0) / sorted.length;
  return { n: sorted.length, median, min: sorted[0], max: sorted[sorted.length - 1], mean };
}

// CPU time of the JavaScript thread so far, in ms: the scheduler's run time of the main
// thread, so native code, the kernel and the collector's main-thread work count. The kernel
// brings this counter up to date only when the thread is switched out (or on a tick), so it
// is read only after a real sleep, or at a tick of the block sampler (the scheduler's own
// tick keeps it within a few ms). Read on the main thread only, so thread-self is it.
const MAIN_SCHEDSTAT = '/proc/thread-self/schedstat';
const HAVE_SCHEDSTAT = fs.existsSync(MAIN_SCHEDSTAT);

function mainThreadCpuMs() {
  return mainThreadSchedstat().ran;
}

// The thread's run time and its wait in the run queue (ready, but another thread had the CPU)
// so far, in ms: the first two fields of schedstat.
function schedstat(file) {
  const [ran, waited] = fs.readFileSync(file, 'latin1').split(' ', 2);
  return { ran: Number(ran) / 1e6, waited: Number(waited) / 1e6 };
}

function mainThreadSchedstat() {
  return HAVE_SCHEDSTAT ? schedstat(MAIN_SCHEDSTAT) : { ran: NaN, waited: NaN };
}

// The ids of this process's threads named `name` ([] where /proc lists none).
function threadIdsNamed(name) {
  const dir = `/proc/${process.pid}/task`;
  if (!fs.existsSync(dir)) return [];
  return fs.readdirSync(dir).filter((tid) => {
    try {
      return fs.readFileSync(`${dir}/${tid}/comm`, 'latin1').trim() === name;
    } catch {
      return false; // ended while listed
    }
  });
}

// CPU time so far of the threads `tids` of this process, in ms; NaN when there are none. A
// thread's figure is brought up to date when it blocks, so read it once they all wait.
function threadsCpuMs(tids) {
  if (tids.length === 0) return NaN;
  let sum = 0;
  for (const tid of tids) sum += schedstat(`/proc/${process.pid}/task/${tid}/schedstat`).ran;
  return sum;
}

function pause(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Runs fn and returns its value with the JavaScript thread's CPU time meanwhile (ms). The
// thread sleeps before the first reading and after fn, so the counter covers exactly fn plus
// the cost of one timer, which the harness row measures alone.
async function withThreadCpu(fn) {
  await pause(1);
  const c0 = mainThreadCpuMs();
  const value = await fn();
  await pause(1);
  return { value, cpu: mainThreadCpuMs() - c0 };
}

// One call, timed from the call until its promise settles. busy is the JavaScript thread's
// CPU time for it. elu is the event loop's own busy figure, kept for comparison: libuv 1.46
// loses the idle time of a poll that wakes without running a callback, and then reports an
// idle wait as busy.
async function timeCall(fn) {
  let wall = 0;
  let elu = 0;
  const { value, cpu } = await withThreadCpu(async () => {
    const u0 = performance.eventLoopUtilization();
    const t0 = performance.now();
    const v = await fn();
    wall = performance.now() - t0;
    elu = performance.eventLoopUtilization(u0).active;
    return v;
  });
  return { wall, busy: cpu, elu, value };
}

// Lets callbacks that trail a call (stream closes, child exits) run outside the next window.
function settle() {
  return new Promise((resolve) => setImmediate(resolve));
}

// Longest block of the JavaScript thread: the longest turn of its event loop. A 1 ms interval
// timer reads the loop's busy time at each tick; a block delays the next tick, so the busy
// time between two ticks bounds the block that ended there (within the few microseconds of
// the other work of that interval; checked against known busy loops to about 0.1 ms). A poll
// that libuv wakes without running a callback can add up to one period. The raw tick interval
// is kept as well; it is coarser because libuv timers have 1 ms steps. The ticks cost the
// thread time themselves, so CPU figures are never taken while a sampler runs.
// For the longest turn it also keeps how long the thread ran in that interval and how long it
// waited in the run queue for a CPU: a turn much longer than it ran was spent waiting, for a
// CPU (the run-queue figure) or for the collector's helper threads.
class BlockSampler {
  constructor() {
    this.timer = null;
    this.waiters = [];
    this.reset();
  }

  reset() {
    this.maxBusy = 0;
    this.maxBusyCpu = 0;
    this.maxBusyWait = 0;
    this.ranBefore = null;
    this.maxInterval = 0;
    this.ticks = 0;
  }

  static supported() {
    return true;
  }

  async start() {
    this.reset();
    this.prevUtil = performance.eventLoopUtilization();
    this.prevTime = performance.now();
    this.prevStat = mainThreadSchedstat();
    this.timer = setInterval(() => this.tick(), 1);
  }

  tick() {
    const util = performance.eventLoopUtilization();
    const now = performance.now();
    const stat = mainThreadSchedstat();
    const busy = util.active - this.prevUtil.active;
    const interval = now - this.prevTime;
    const ran = stat.ran - this.prevStat.ran;
    const waited = stat.waited - this.prevStat.waited;
    this.prevUtil = util;
    this.prevTime = now;
    this.prevStat = stat;
    this.ticks++;
    // The kernel adds a run to the thread's time when the run ends (it sleeps, or is
    // preempted) or at its own tick: the turn that ends here is still running, and its time
    // comes with the next reading. Waits are added when the wait ends, so this one has them.
    if (this.ranBefore !== null) {
      this.maxBusyCpu = Math.min(this.ranBefore + ran, this.maxBusy);
      this.ranBefore = null;
    }
    if (busy > this.maxBusy) {
      this.maxBusy = busy;
      this.maxBusyCpu = Math.min(ran, busy);
      this.maxBusyWait = Math.min(waited, interval);
      this.ranBefore = ran;
    }
    if (interval > this.maxInterval) this.maxInterval = interval;
    if (this.ranBefore !== null) return;
    const waiters = this.waiters;
    this.waiters = [];
    for (const w of waiters) w();
  }

  // Resolves after the next tick, so that a block that just ended has been recorded (after
  // two, when the longest one's run time is still to come).
  flush() {
    return new Promise((resolve) => this.waiters.push(resolve));
  }

  // Returns the figures since the last take and starts a new window.
  take() {
    const out = {
      longestBlock: this.maxBusy, longestBlockCpu: this.maxBusyCpu, longestBlockWait: this.maxBusyWait,
      longestTickInterval: this.maxInterval, ticks: this.ticks,
    };
    this.reset();
    return out;
  }

  async stop() {
    clearInterval(this.timer);
    this.timer = null;
    for (const w of this.waiters) w();
    this.waiters = [];
  }
}

const GIT_COUNTER_SOURCE = `
const fs = require('node:fs');
const { workerData, parentPort } = require('node:worker_threads');
const flag = new Int32Array(workerData.flag);
const taskDir = '/proc/' + workerData.pid + '/task';
let max = 0;
let samples = 0;
const isGit = (pid) => {
  try { return fs.readFileSync('/proc/' + pid + '/comm', 'latin1') === 'git\\n'; } catch { return false; }
};
// The scan of the threads' children is not atomic: a git reaped after it was listed and one
// started after that could both be counted. Every listed git is checked again once all are
// listed, so those counted were all alive at the end of the listing.
function count() {
  let tasks;
  try { tasks = fs.readdirSync(taskDir); } catch { return 0; }
  const listed = [];
  for (const tid of tasks) {
    let children;
    try { children = fs.readFileSync(taskDir + '/' + tid + '/children', 'latin1'); } catch { continue; }
    for (const pid of children.split(' ')) if (pid.trim() !== '' && isGit(pid)) listed.push(pid);
  }
  return listed.filter(isGit).length;
}
while (Atomics.load(flag, 0) === 0) {
  const n = count();
  samples++;
  if (n > max) max = n;
  Atomics.wait(flag, 0, 0, 1);
}
parentPort.postMessage({ max, samples });
`;

// Samples, every millisecond on a worker thread, how many children of this process run git.
class GitCounter {
  static supported() {
    return fs.existsSync(`/proc/${process.pid}/task/${process.pid}/children`);
  }

  async start() {
    this.flag = new SharedArrayBuffer(4);
    this.worker = new Worker(GIT_COUNTER_SOURCE, { eval: true, workerData: { flag: this.flag, pid: process.pid } });
    this.done = new Promise((resolve, reject) => {
      this.worker.once('message', resolve);
      this.worker.once('error', reject);
    });
    await new Promise((resolve) => this.worker.once('online', resolve));
  }

  async stop() {
    const flag = new Int32Array(this.flag);
    Atomics.store(flag, 0, 1);
    Atomics.notify(flag, 0);
    const result = await this.done;
    await this.worker.terminate();
    return result;
  }
}

module.exports = {
  collectGarbage, peakRssKiB, withThreadCpu, pause, summarize, timeCall, settle, BlockSampler, GitCounter, threadIdsNamed,
  threadsCpuMs,
};
