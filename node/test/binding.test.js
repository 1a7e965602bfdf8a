'use strict';
// The JavaScript face of the addon: its one export, the synchronous failures of a call, and
// how the environment object becomes the variables git sees.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const {
  addonFile,
  modulePath,
  tempDir,
  fakeGit,
  environmentGit,
  gitEnv,
  makeRepo,
  openDescriptorCount,
  UNBORN_STATUS,
} = require('./fixtures.js');

const addon = require(modulePath);
const { readWorktreeState } = addon;

describe('module', () => {
  it('exports exactly readWorktreeState', () => {
    assert.deepEqual(Object.keys(addon), ['readWorktreeState']);
    assert.equal(typeof readWorktreeState, 'function');
    assert.equal(readWorktreeState.name, 'readWorktreeState');
  });

  it('exports no symbol but the registration entry', () => {
    const symbols = execFileSync('nm', ['-D', '--defined-only', addonFile], { encoding: 'utf8' })
      .split('\n')
      .filter(Boolean)
      .map((line) => line.split(/\s+/).pop());
    assert.deepEqual(symbols, ['napi_register_module_v1']);
  });

  it('returns a pending promise at once', async (t) => {
    const promise = readWorktreeState(tempDir(t), process.env);
    assert.ok(promise instanceof Promise);
    const first = await Promise.race([promise.then(() => 'settled'), Promise.resolve('pending')]);
    assert.equal(first, 'pending');
    await promise;
  });
});

describe('synchronous failures', () => {
  const notAString = (description) => ({
    code: 'StringExpected',
    message: `Failed to convert JavaScript value \`${description}\` into a string`,
  });
  const cases = [
    { name: 'a number directory', args: [42, {}], error: notAString('Number 42') },
    { name: 'a boolean directory', args: [true, {}], error: notAString('Boolean true') },
    { name: 'a BigInt directory', args: [12n, {}], error: notAString('BigInt 12') },
    { name: 'an undefined directory', args: [undefined, {}], error: notAString('Undefined') },
    { name: 'a null directory', args: [null, {}], error: notAString('Null') },
    { name: 'a symbol directory', args: [Symbol('s'), {}], error: notAString('Symbol') },
    { name: 'an object directory, as JSON', args: [{ a: [1, 'b'] }, {}], error: notAString('Object {"a":[1,"b"]}') },
    {
      name: 'an object directory, through its toJSON',
      args: [{ toJSON: () => 'custom' }, {}],
      error: notAString('Object "custom"'),
    },
    { name: 'a function directory', args: [function named() {}, {}], error: notAString('function named(..) ') },
    { name: 'a null environment value', args: ['.', { A: 'a', B: null }], error: notAString('Null') },
    { name: 'a number environment value', args: ['.', { N: 1 }], error: notAString('Number 1') },
    { name: 'an object environment value', args: ['.', { O: {} }], error: notAString('Object {}') },
    { name: 'a missing environment', args: ['.'], error: { name: 'TypeError' } },
    { name: 'a null environment', args: ['.', null], error: { name: 'TypeError' } },
  ];
  for (const { name, args, error } of cases) {
    it(`throws for ${name}`, () => assert.throws(() => readWorktreeState(...args), error));
  }

  it('gives the error the ordinary Error prototype and a string code', () => {
    assert.throws(
      () => readWorktreeState(42, {}),
      (error) => Object.getPrototypeOf(error) === Error.prototype && typeof error.code === 'string',
    );
  });

  // JavaScript that throws while its value is read surfaces as that very exception.
  const thrown = new RangeError('from JavaScript');
  const throwing = [
    { name: 'a throwing environment getter', args: ['.', { get A() { throw thrown; } }] },
    { name: 'a throwing toJSON of the directory', args: [{ toJSON() { throw thrown; } }, {}] },
  ];
  for (const { name, args } of throwing) {
    it(`rethrows from ${name}`, () =>
      assert.throws(() => readWorktreeState(...args), (error) => error === thrown && !('code' in error)));
  }
});

describe('environment conversion', () => {
  // The fake git copies the environment it was started with, one NUL-terminated pair each,
  // and reports a clean unborn branch.
  function envRecorder(t) {
    const out = path.join(tempDir(t), 'env');
    const dir = environmentGit(t, { file: out, then: UNBORN_STATUS });
    const received = () => {
      const pairs = fs.readFileSync(out, 'utf8').split('\0').filter(Boolean);
      return new Map(pairs.map((pair) => [pair.slice(0, pair.indexOf('=')), pair.slice(pair.indexOf('=') + 1)]));
    };
    return { dir, received };
  }

  it('passes string values, skips undefined ones, takes inherited keys and ignores symbol keys', async (t) => {
    const { dir, received } = envRecorder(t);
    const environment = Object.create({ INHERITED: 'from prototype' });
    Object.assign(environment, { PATH: dir, A: 'a value', B: undefined, 7: 'numeric key', [Symbol('S')]: 'x' });
    const result = await readWorktreeState(tempDir(t), environment);
    assert.ok(result.state, JSON.stringify(result));
    const env = received();
    assert.equal(env.get('A'), 'a value');
    assert.equal(env.get('INHERITED'), 'from prototype');
    assert.equal(env.get('7'), 'numeric key');
    assert.equal(env.has('B'), false);
    assert.equal(env.has('S'), false);
  });

  it('keeps text unchanged: non-ASCII and an empty value', async (t) => {
    const { dir, received } = envRecorder(t);
    const result = await readWorktreeState(tempDir(t), { PATH: dir, TEXT: 'grüße, 雪 ☃', EMPTY: '' });
    assert.ok(result.state, JSON.stringify(result));
    assert.equal(received().get('TEXT'), 'grüße, 雪 ☃');
    assert.equal(received().get('EMPTY'), '');
  });

  it('accepts an empty environment', async (t) => {
    const result = await readWorktreeState(tempDir(t), {});
    assert.ok(result.state || result.error, JSON.stringify(result));
  });

  it('ignores arguments after the second and the receiver', async (t) => {
    const { dir } = envRecorder(t);
    const result = await readWorktreeState.call({}, tempDir(t), { PATH: dir }, 'extra', 42);
    assert.ok(result.state, JSON.stringify(result));
  });
});

describe('a relative directory', () => {
  it('is taken from the current directory of the call, not of the later start of git', async (t) => {
    const home = tempDir(t);
    const env = gitEnv(home);
    for (const side of ['a', 'b']) {
      const repo = makeRepo(path.join(home, side, 'dirty'), env);
      fs.writeFileSync(path.join(repo, `only-in-${side}.txt`), '');
    }
    // Eight slow reads hold every permit, so the relative one starts git only after the
    // chdir below.
    const slow = fakeGit(t, `sleep 1\n${UNBORN_STATUS}`);
    const blockers = Array.from({ length: 8 }, () => readWorktreeState(home, { PATH: slow }));
    const before = process.cwd();
    t.after(() => process.chdir(before));
    process.chdir(path.join(home, 'a'));
    const read = readWorktreeState('dirty', env);
    process.chdir(path.join(home, 'b'));
    const [result] = await Promise.all([read, ...blockers]);
    assert.deepEqual(result.state?.paths, ['only-in-a.txt'], JSON.stringify(result));
  });

  it('leaves no descriptor open once read, and without a current directory reads as before', async (t) => {
    const home = tempDir(t);
    const env = gitEnv(home);
    makeRepo(path.join(home, 'repo'), env, { 'a.txt': 'a\n' });
    const before = process.cwd();
    t.after(() => process.chdir(before));
    process.chdir(home);
    const descriptors = openDescriptorCount();
    for (const directory of ['repo', './repo', 'repo/../repo']) {
      const { state } = await readWorktreeState(directory, env);
      assert.equal(state?.branch, 'main', directory);
    }
    assert.equal(openDescriptorCount(), descriptors);

    // A current directory that has been removed: the read fails as it always has.
    const gone = path.join(home, 'gone');
    fs.mkdirSync(gone);
    process.chdir(gone);
    fs.rmdirSync(gone);
    const result = await readWorktreeState('repo', env);
    assert.equal(result.error?.kind, 'missing_worktree', JSON.stringify(result));
    assert.equal(result.error.message, 'working directory no longer exists: repo');
  });
});
