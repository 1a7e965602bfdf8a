'use strict';
// Large results reach JavaScript in parts, over several turns of the event loop. Whatever the
// parts, the value is the one git's output gives: every path decoded as UTF-8 (U+FFFD for
// invalid bytes), in order, and the long texts of a failure whole.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { Worker } = require('node:worker_threads');

const { modulePath, tempDir, fakeGit, hostNeeds } = require('./fixtures.js');

const { readWorktreeState } = require(modulePath);

const HEADER = Buffer.from('# branch.oid (initial)\0# branch.head main\0');

// A fake git that prints `stdout` and `stderr` (Buffers) and exits with `code`.
function gitPrinting(t, { stdout = Buffer.alloc(0), stderr = Buffer.alloc(0), code = 0 }) {
  const dir = tempDir(t);
  fs.writeFileSync(path.join(dir, 'out'), stdout);
  fs.writeFileSync(path.join(dir, 'err'), stderr);
  return fakeGit(t, `cat '${dir}/out'\ncat '${dir}/err' >&2\nexit ${code}`);
}

// Porcelain output listing `paths` (Buffers) as untracked.
function untrackedOutput(paths) {
  return Buffer.concat([HEADER, ...paths.flatMap((p) => [Buffer.from('? '), p, Buffer.from([0])])]);
}

const ascii = (i) => Buffer.from(`dir${i % 97}/file-${i}.txt`);
const long = (i) => Buffer.from(`${i}-`.padEnd(1000, 'x'));
// One path of every kind the packing tells apart, in turn.
const MIXED = [
  (i) => Buffer.from(`plain/${i}`),
  (i) => Buffer.from(`latin/ä-ÿ-${i}`), // characters up to U+00FF
  (i) => Buffer.from(`euro/€-${i}`), // beyond U+00FF
  (i) => Buffer.from(`astral/😀-${i}`), // a surrogate pair in JavaScript
  (i) => Buffer.concat([Buffer.from(`bad/${i}-`), Buffer.from([0xff, 0xc3, 0x28, 0xe2, 0x82])]), // invalid
  (i) => Buffer.concat([Buffer.from(`cut-${i}-`), Buffer.from([0xc3])]), // a lead byte at the very end
  (i) => Buffer.from(`ctl/\u0001\u007f\u0080-${i}`),
];
const mixed = (i) => MIXED[i % MIXED.length](i);
const beyondLatin1 = (i) => Buffer.from(`日本-${i}`);

describe('paths delivered in parts', () => {
  // Counts around the limits of one part: 4096 paths, 128 KiB of text, and paths beyond
  // U+00FF, which weigh four.
  const cases = [
    { name: 'no path', count: 0, make: ascii },
    { name: 'one path', count: 1, make: ascii },
    { name: 'one path beyond U+00FF', count: 1, make: beyondLatin1 },
    { name: 'one path short of a full part', count: 4095, make: ascii },
    { name: 'exactly one full part', count: 4096, make: ascii },
    { name: 'one path into a second part', count: 4097, make: ascii },
    { name: 'two full parts and one path', count: 8193, make: ascii },
    { name: 'long paths around 128 KiB', count: 131, make: long },
    { name: 'long paths just over 128 KiB', count: 132, make: long },
    { name: 'paths beyond U+00FF around a part', count: 1025, make: beyondLatin1 },
    { name: 'every kind of path, over many parts', count: 30011, make: mixed },
  ];
  for (const { name, count, make } of cases) {
    it(`${name} (${count})`, async (t) => {
      const paths = Array.from({ length: count }, (_, i) => make(i));
      const stdout = untrackedOutput(paths);
      const bin = gitPrinting(t, { stdout });
      const result = await readWorktreeState(tempDir(t), { PATH: bin });
      assert.deepEqual(Object.keys(result), ['state']);
      assert.deepEqual(Object.keys(result.state), ['dirtyCount', 'statusFingerprint', 'paths', 'branch']);
      assert.equal(result.state.dirtyCount, count);
      assert.equal(result.state.statusFingerprint, crypto.createHash('sha256').update(stdout).digest('hex'));
      assert.ok(Array.isArray(result.state.paths));
      const expected = paths.map((p) => p.toString('utf8'));
      assert.equal(result.state.paths.length, expected.length);
      for (let i = 0; i < expected.length; i++) {
        if (result.state.paths[i] !== expected[i]) assert.fail(`path ${i}: ${JSON.stringify(result.state.paths[i])} !== ${JSON.stringify(expected[i])}`);
      }
      assert.deepEqual(Object.keys(result.state.paths), expected.map((_, i) => String(i)));
    });
  }

  it('comes out the same when the program has replaced the built-ins that split, join and keep', async (t) => {
    const paths = Array.from({ length: 9000 }, (_, i) => mixed(i));
    const bin = gitPrinting(t, { stdout: untrackedOutput(paths) });
    const saved = {
      split: String.prototype.split,
      concat: Array.prototype.concat,
      stringConcat: String.prototype.concat,
      weakMapSet: WeakMap.prototype.set,
    };
    const broken = () => {
      throw new Error('replaced');
    };
    String.prototype.split = broken;
    Array.prototype.concat = broken;
    String.prototype.concat = broken;
    WeakMap.prototype.set = broken;
    let result;
    try {
      result = await readWorktreeState(tempDir(t), { PATH: bin });
    } finally {
      String.prototype.split = saved.split;
      Array.prototype.concat = saved.concat;
      String.prototype.concat = saved.stringConcat;
      WeakMap.prototype.set = saved.weakMapSet;
    }
    assert.deepEqual(result.state.paths, paths.map((p) => p.toString('utf8')));
  });

  it('keeps the event loop turning between parts', async (t) => {
    const paths = Array.from({ length: 60000 }, (_, i) => ascii(i));
    const bin = gitPrinting(t, { stdout: untrackedOutput(paths) });
    let turns = 0;
    let reading = true;
    const spin = () => {
      turns++;
      if (reading) setImmediate(spin);
    };
    const read = readWorktreeState(tempDir(t), { PATH: bin });
    setImmediate(spin);
    const result = await read;
    reading = false;
    assert.equal(result.state.paths.length, 60000);
    // 60000 paths are 15 parts at least, each in a turn of its own.
    assert.ok(turns >= 15, `${turns} turns`);
  });
});

describe('long texts of a failure', () => {
  // Texts over 256 KiB come in pieces: runs of ASCII up to 4 MiB taken as they are, anything
  // else decoded in pieces of 256 KiB, whose ends fall inside multi-byte characters here.
  const tail = Array.from({ length: 6000 }, (_, i) => `line ${i} ${'é'.repeat(i % 300)}😀\n`).join('');
  const cases = [
    { name: 'a long first line and a tail of mostly non-ASCII text', message: `fatal: ${'ü€😀'.repeat(40000)}`, rest: tail },
    {
      name: 'long runs of ASCII broken by other characters',
      message: 'fatal: mixed',
      rest: `${'a'.repeat(5 << 20)}é${'b'.repeat(4096)}€${'c'.repeat(4095)}😀${'d'.repeat(300000)}\n`,
    },
    { name: 'ASCII only, several MiB', message: `fatal: ${'m'.repeat(300000)}`, rest: `${'x\n'.repeat(9 << 19)}` },
  ];
  for (const { name, message, rest } of cases) {
    it(`${name}: the standard error arrives whole, its first line as the message`, async (t) => {
      const stderr = Buffer.concat([Buffer.from(`${message}\n${rest}`), Buffer.from([0xff, 0x0a])]);
      const bin = gitPrinting(t, { stderr, code: 1 });
      const result = await readWorktreeState(tempDir(t), { PATH: bin });
      assert.deepEqual(Object.keys(result), ['error']);
      assert.deepEqual(Object.keys(result.error), ['kind', 'message', 'stderr', 'exitCode']);
      assert.equal(result.error.kind, 'failed');
      assert.equal(result.error.exitCode, 1);
      assert.ok(result.error.message === message, 'message');
      assert.ok(result.error.stderr === stderr.toString('utf8'), 'stderr');
    });
  }
});

// The worker counts the parts through async_hooks.
describe('teardown while a result is delivered in parts', hostNeeds('nativeAsyncHooks'), () => {
  // The worker ends itself once the second part of its result has been queued; the promise
  // must not settle, and nothing may leak (the sanitizer run checks that).
  const WORKER = `
    const { parentPort, workerData } = require('node:worker_threads');
    const asyncHooks = require('node:async_hooks');
    const { readWorktreeState } = require(workerData.modulePath);
    let parts = 0;
    asyncHooks.createHook({ init(id, type) { if (type === 'ostrel-git-result') parts++; } }).enable();
    readWorktreeState(workerData.dir, { PATH: workerData.bin }).then(() => parentPort.postMessage('settled'));
    const poll = () => {
      if (parts >= workerData.after) {
        parentPort.postMessage('ending');
        process.exit(0);
      }
      setImmediate(poll);
    };
    poll();
  `;
  for (const after of [1, 5]) {
    it(`ends the worker after ${after} part(s): no settle, the main thread reads on`, async (t) => {
      const paths = Array.from({ length: 50000 }, (_, i) => mixed(i));
      const bin = gitPrinting(t, { stdout: untrackedOutput(paths) });
      const messages = [];
      const worker = new Worker(WORKER, { eval: true, workerData: { modulePath, dir: tempDir(t), bin, after } });
      worker.on('message', (message) => messages.push(message));
      const code = await new Promise((resolve, reject) => {
        worker.on('exit', resolve);
        worker.on('error', reject);
      });
      assert.equal(code, 0);
      assert.deepEqual(messages, ['ending']);
      const result = await readWorktreeState(tempDir(t), { PATH: bin });
      assert.equal(result.state.paths.length, 50000);
    });
  }
});
