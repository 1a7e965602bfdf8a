'use strict';
// Input no caller should pass, and some will: odd directory texts and file types, huge or
// malformed environments, values that are no strings, a PATH that cannot be searched.
// Each ends in a classified result or a thrown error, never a crash or a hang.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { Worker } = require('node:worker_threads');

const { modulePath, tempDir, fakeGit, environmentGit, runNode, runNodeAs, moduleForOtherUsers } = require('./fixtures.js');

const { readWorktreeState } = require(modulePath);

// Generous: a case that blocks (a FIFO opened by mistake) fails here instead of hanging.
const TIMEOUT = { timeout: 30000 };

const missingWorktree = (dir) => ({
  kind: 'missing_worktree',
  message: `working directory no longer exists: ${dir}`,
  stderr: '',
});
const io = (message) => ({ kind: 'io', message: `could not start git: ${message}`, stderr: '' });
const NAME_TOO_LONG = io('File name too long (os error 36)');
const TOO_BIG = io('Argument list too long (os error 7)');
const NUL = io('nul byte found in provided data');

// The whole error object, keys in order; a RegExp matches a string.
function assertError(result, expected, where = '') {
  const seen = `${where} ${JSON.stringify(result)}`;
  assert.deepEqual(Object.keys(result), ['error'], seen);
  assert.deepEqual(Object.keys(result.error), Object.keys(expected), seen);
  for (const [key, value] of Object.entries(expected)) {
    if (value instanceof RegExp) assert.match(result.error[key], value, `${key}: ${seen}`);
    else assert.equal(result.error[key], value, `${key}: ${seen}`);
  }
}

// A directory whose absolute path is over `length` bytes, made one short step at a time
// since no single call may name it; rm(1) removes it the same way (fs.rmSync cannot).
function deepDirectory(t, length) {
  const base = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'ostrel-git-deep-')));
  t.after(() => execFileSync('rm', ['-rf', base]));
  const step = 'd'.repeat(200);
  const steps = Math.ceil((length - base.length) / (step.length + 1));
  // By Perl, whose chdir takes the relative step as it is: a JavaScript host may fail to
  // take such a current directory (Bun's getcwd does), and so does a shell's cd.
  const climb = `chdir $ARGV[0] or die; for (1..${steps}) { mkdir '${step}' or die; chdir '${step}' or die }`;
  execFileSync('perl', ['-e', climb, base]);
  return base + `/${step}`.repeat(steps);
}

describe('directory texts', () => {
  const cases = [
    {
      name: 'a path of 5000 bytes that does not exist is io, name too long',
      dir: (t) => path.join(tempDir(t), 'x'.repeat(5000)),
      error: () => NAME_TOO_LONG,
    },
    {
      name: 'an existing directory whose path is over PATH_MAX is io, name too long',
      dir: (t) => deepDirectory(t, 5000),
      error: () => NAME_TOO_LONG,
    },
    {
      name: 'a component over NAME_MAX is io, name too long',
      dir: (t) => path.join(tempDir(t), 'x'.repeat(300)),
      error: () => NAME_TOO_LONG,
    },
    {
      // chdir and stat never open it, so nothing waits for a writer.
      name: 'a FIFO is missing_worktree, without blocking',
      dir: (t) => {
        const fifo = path.join(tempDir(t), 'fifo');
        execFileSync('mkfifo', [fifo]);
        return fifo;
      },
      error: missingWorktree,
    },
    {
      name: 'a Unix socket is missing_worktree',
      dir: async (t) => {
        const socket = path.join(tempDir(t), 'socket');
        const server = net.createServer();
        await new Promise((resolve) => server.listen(socket, resolve));
        t.after(() => new Promise((resolve) => server.close(resolve)));
        return socket;
      },
      error: missingWorktree,
    },
    { name: '/dev/null is missing_worktree', dir: () => '/dev/null', error: missingWorktree },
    {
      name: 'a dangling symbolic link is missing_worktree',
      dir: (t) => {
        const link = path.join(tempDir(t), 'dangling');
        fs.symlinkSync(path.join(path.dirname(link), 'nowhere'), link);
        return link;
      },
      error: missingWorktree,
    },
    {
      name: 'a symbolic link to itself is io, too many levels',
      dir: (t) => {
        const link = path.join(tempDir(t), 'loop');
        fs.symlinkSync(link, link);
        return link;
      },
      error: () => io('Too many levels of symbolic links (os error 40)'),
    },
    {
      // The message gives the text exactly as passed, so it can hold a line break.
      name: 'a line feed at the end stays in the message',
      dir: (t) => `${tempDir(t)}\n`,
      error: missingWorktree,
    },
    {
      // A lone surrogate cannot be UTF-8: the conversion of the argument replaces it.
      name: 'a lone surrogate arrives as U+FFFD',
      dir: (t) => path.join(tempDir(t), 'a\uD800b'),
      error: (dir) => missingWorktree(dir.replace('\uD800', '\uFFFD')),
    },
  ];
  for (const { name, dir, error } of cases) {
    it(name, TIMEOUT, async (t) => {
      const directory = await dir(t);
      assertError(await readWorktreeState(directory, { PATH: process.env.PATH }), error(directory));
    });
  }
});

describe('environments', () => {
  // The fake prints its environment, one NUL-terminated pair each, to standard error and
  // fails, so the result carries what git was given.
  const printer = (t) => environmentGit(t, { then: 'exit 1' });
  const received = (result) => {
    assert.equal(result.error?.kind, 'failed', JSON.stringify(result).slice(0, 500));
    return result.error.stderr.split('\0').filter(Boolean);
  };

  it('10,000 variables all reach git', TIMEOUT, async (t) => {
    const env = { PATH: printer(t) };
    for (let i = 0; i < 10000; i++) env[`MANY_${i}`] = String(i);
    const names = received(await readWorktreeState(tempDir(t), env)).filter((pair) => pair.startsWith('MANY_'));
    assert.equal(names.length, 10000);
    assert.ok(names.includes('MANY_9999=9999'));
  });

  it('a value of 100,000 bytes reaches git whole', TIMEOUT, async (t) => {
    const value = 'v'.repeat(100000);
    const pairs = received(await readWorktreeState(tempDir(t), { PATH: printer(t), BIG: value }));
    assert.ok(pairs.includes(`BIG=${value}`));
  });

  // Linux takes at most 128 KiB per environment string (MAX_ARG_STRLEN) and a few MiB in
  // all, macOS 1 MiB in all: beyond that execve fails with E2BIG, and no git runs. Each case
  // runs where this system refuses it too, as a start of sh with the same environment shows.
  const tooBig = [
    { name: 'a value of 1 MiB', env: { BIG: 'v'.repeat(1 << 20) } },
    { name: 'a value of just over 128 KiB', env: { BIG: 'v'.repeat(128 * 1024) } },
    {
      name: '80 values of 100,000 bytes',
      env: Object.fromEntries(Array.from({ length: 80 }, (_, i) => [`BIG_${i}`, 'v'.repeat(100000)])),
    },
  ];
  const refused = (env) => spawnSync('/bin/sh', ['-c', ':'], { env }).error?.code === 'E2BIG';
  for (const { name, env } of tooBig) {
    const skip = !refused(env) && 'this system starts a program with that environment';
    it(`${name} is io, argument list too long`, { ...TIMEOUT, skip }, async (t) => {
      assertError(await readWorktreeState(tempDir(t), { PATH: printer(t), ...env }), TOO_BIG);
    });
  }

  it('names that are empty or hold "=" are dropped', TIMEOUT, async (t) => {
    const env = { PATH: printer(t), 'HOSTILE=NAME': 'value', '=LEADING': 'value', '': 'empty name', KEPT: 'yes' };
    const pairs = received(await readWorktreeState(tempDir(t), env));
    assert.ok(pairs.includes('KEPT=yes'));
    assert.deepEqual(pairs.filter((pair) => /HOSTILE|LEADING|^=|empty name/.test(pair)), []);
  });

  // An empty or relative entry of PATH would name a folder inside the worktree, whose own
  // "git" a cloned tree could plant: only absolute entries are searched.
  const planted = [
    ['an empty PATH', ''],
    ['a PATH with an empty entry', '/nonexistent:'],
    ['a PATH of "." and a relative entry', '.:bin'],
  ];
  for (const [name, PATH] of planted) {
    it(`${name} never runs the worktree's own git`, TIMEOUT, async (t) => {
      const dir = tempDir(t);
      const ran = path.join(dir, 'ran');
      for (const where of [dir, path.join(dir, 'bin')]) {
        fs.mkdirSync(where, { recursive: true });
        fs.writeFileSync(path.join(where, 'git'), `#!/bin/sh\necho ran > '${ran}'\nexit 9\n`, { mode: 0o755 });
      }
      assertError(await readWorktreeState(dir, { PATH }), {
        kind: 'missing_git', message: 'git executable not found in PATH', stderr: '',
      });
      assert.equal(fs.existsSync(ran), false);
    });
  }

  const nul = [
    { name: 'a NUL in a name', env: { 'A\0B': 'value' } },
    { name: 'a NUL in a value', env: { A: 'x\0y' } },
    { name: 'a NUL in PATH', env: { PATH: '/usr/bin\0/bin' } },
  ];
  for (const { name, env } of nul) {
    it(`${name} is io, nul byte`, TIMEOUT, async (t) => {
      assertError(await readWorktreeState(tempDir(t), { PATH: printer(t), ...env }), NUL);
    });
  }

  // A pair that is dropped never reaches the NUL test: no error, and git runs without it.
  const droppedWithNul = [
    { name: 'a name with "=" and a NUL', env: { 'A=\0': 'value', B: 'after' } },
    { name: 'a scrubbed name with a NUL in its value', env: { pager: 'x\0y', B: 'after' } },
  ];
  for (const { name, env } of droppedWithNul) {
    it(`${name} is dropped before the NUL test`, TIMEOUT, async (t) => {
      const pairs = received(await readWorktreeState(tempDir(t), { PATH: printer(t), ...env }));
      assert.ok(pairs.includes('B=after'));
      assert.equal(pairs.filter((pair) => pair.startsWith('A=') || pair.startsWith('pager=')).length, 0);
    });
  }
});

describe('values that are no strings, and JavaScript run during the call', () => {
  const notAString = (description) => ({
    code: 'StringExpected',
    message: `Failed to convert JavaScript value \`${description}\` into a string`,
  });
  const circular = {};
  circular.self = circular;
  // JSON.stringify's own TypeError for `value`, in the words of this host's engine.
  const jsonError = (value) => {
    try {
      JSON.stringify(value);
    } catch ({ name, message }) {
      return { name, message };
    }
    throw new Error('JSON.stringify took the value');
  };
  const cases = [
    { name: 'a symbol', value: Symbol('s'), error: notAString('Symbol') },
    { name: 'a BigInt', value: 5n, error: notAString('BigInt 5') },
    { name: 'a boolean', value: false, error: notAString('Boolean false') },
    { name: 'a function', value: function hostile() {}, error: notAString('function hostile(..) ') },
    { name: 'an array', value: ['a', 1], error: notAString('Object ["a",1]') },
    { name: 'a String object', value: new String('s'), error: notAString('Object "s"') },
    { name: 'an object without JSON text', value: { toJSON: () => undefined }, error: notAString('Object undefined') },
    // Describing the value runs JSON.stringify, whose own TypeError is what comes out.
    { name: 'a circular object', value: circular, error: jsonError(circular) },
    { name: 'an object holding a BigInt', value: { n: 1n }, error: jsonError({ n: 1n }) },
  ];
  for (const { name, value, error } of cases) {
    it(`${name} as an environment value throws`, () => {
      assert.throws(() => readWorktreeState('.', { PATH: '/bin', V: value }), error);
    });
  }

  it('an environment whose key enumeration throws rethrows that error', () => {
    const thrown = new Error('no keys');
    const env = new Proxy({}, { ownKeys: () => { throw thrown; } });
    assert.throws(() => readWorktreeState('.', env), (error) => error === thrown);
  });

  it('a getter that calls readWorktreeState again gives two independent reads', TIMEOUT, async (t) => {
    const missing = path.join(tempDir(t), 'missing');
    let inner;
    const env = {
      PATH: fakeGit(t, 'exit 4'),
      get NESTED() {
        inner = readWorktreeState(missing, {});
        return 'value';
      },
    };
    const pending = readWorktreeState(tempDir(t), env);
    const [outer, nested] = await Promise.all([pending, inner]);
    assert.equal(outer.error?.exitCode, 4, JSON.stringify(outer));
    assertError(nested, missingWorktree(missing));
  });

  it('a getter that ends its worker with process.exit() mid-call takes nothing else down', TIMEOUT, async (t) => {
    const bin = fakeGit(t, "printf '# branch.oid (initial)\\000# branch.head main\\000'");
    const dir = tempDir(t);
    const worker = new Worker(
      `const { workerData } = require('node:worker_threads');
       const { readWorktreeState } = require(workerData.modulePath);
       for (let i = 0; i < 20; i++) readWorktreeState(workerData.dir, { PATH: workerData.bin });
       readWorktreeState(workerData.dir, { PATH: workerData.bin, get LAST() { process.exit(3); } });`,
      { eval: true, workerData: { modulePath, dir, bin } },
    );
    assert.equal(await new Promise((resolve) => worker.once('exit', resolve)), 3);
    assert.equal((await readWorktreeState(dir, { PATH: bin })).state?.branch, 'main');
  });

  // Node-API makes an object of a primitive before it lists its keys: a number has no
  // keys, a string's characters become the variables "0", "1", ... Neither has a PATH, so
  // git is looked for in /bin:/usr/bin and fails outside a repository.
  for (const [name, env] of [['a number', 42], ['a string', 'xy']]) {
    it(`${name} as the environment is read as an object`, TIMEOUT, async (t) => {
      const result = await readWorktreeState(tempDir(t), env);
      assert.equal(result.error?.kind, 'failed', JSON.stringify(result));
      assert.equal(result.error.exitCode, 128);
    });
  }
});

describe('a PATH that cannot be searched', () => {
  // Directories of mode 000 around fake gits that report the name of their directory.
  function layout(t) {
    const base = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'ostrel-git-locked-')));
    const at = (name) => path.join(base, name);
    for (const name of ['locked1', 'locked2', 'open', 'empty', 'work', 'lockedwork']) fs.mkdirSync(at(name));
    fs.mkdirSync(at('locked1/sub'));
    for (const name of ['locked1', 'locked2', 'open']) {
      const report = `printf '# branch.oid (initial)\\000# branch.head ${name}\\000'`;
      fs.writeFileSync(at(`${name}/git`), `#!/bin/sh\n${report}\n`, { mode: 0o755 });
    }
    for (const name of ['locked1', 'locked2', 'lockedwork']) fs.chmodSync(at(name), 0o000);
    fs.chmodSync(base, 0o755);
    t.after(() => {
      for (const name of ['locked1', 'locked2', 'lockedwork']) fs.chmodSync(at(name), 0o755);
      fs.rmSync(base, { recursive: true, force: true });
    });
    return at;
  }

  const DENIED = io('Permission denied (os error 13)');
  const cases = [
    { name: 'only unsearchable directories', dir: 'work', path: ['locked1', 'locked2'], expect: { error: DENIED } },
    { name: 'an unsearchable directory, then a git', dir: 'work', path: ['locked1', 'open'], expect: { branch: 'open' } },
    // As execvp does: a denied candidate is remembered over later ones that do not exist.
    { name: 'no git, then an unsearchable directory', dir: 'work', path: ['empty', 'locked1'], expect: { error: DENIED } },
    { name: 'an unsearchable working directory', dir: 'lockedwork', path: ['open'], expect: { error: DENIED } },
    { name: 'a working directory below an unsearchable one', dir: 'locked1/sub', path: ['open'], expect: { error: DENIED } },
  ];

  // A user whom mode 000 stops: this one, or nobody when the tests run as root (whom
  // permission bits do not stop); nobody loads a copy of the module, as it may not reach the
  // checkout.
  const root = process.getuid() === 0;
  const { moduleFile = require.resolve(modulePath), skip = false } = root ? moduleForOtherUsers() : {};

  it('gives io for what cannot be searched and runs a git it can reach', { ...TIMEOUT, skip }, async (t) => {
    const at = layout(t);
    const reads = cases.map(({ dir, path: entries }) => ({ dir: at(dir), PATH: entries.map(at).join(':') }));
    const source = `
      const { readWorktreeState } = require(${JSON.stringify(moduleFile)});
      Promise.all(${JSON.stringify(reads)}.map(({ dir, PATH }) => readWorktreeState(dir, { PATH })))
        .then((results) => console.log(JSON.stringify(results)));
    `;
    const run = root ? runNodeAs({ uid: 65534, gid: 65534 }, source) : runNode(source);
    const { code, stdout, stderr } = await run;
    assert.equal(code, 0, stderr);
    JSON.parse(stdout).forEach((result, i) => {
      const { name, expect } = cases[i];
      if (expect.error) assertError(result, expect.error, name);
      else assert.equal(result.state?.branch, expect.branch, `${name}: ${JSON.stringify(result)}`);
    });
  });

  const notRoot = !root && 'not running as root';
  it('does not stop root, who searches any directory', { ...TIMEOUT, skip: notRoot }, async (t) => {
    const at = layout(t);
    const result = await readWorktreeState(at('work'), { PATH: `${at('locked1')}:${at('open')}` });
    assert.equal(result.state?.branch, 'locked1', JSON.stringify(result));
  });
});
