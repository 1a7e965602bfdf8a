'use strict';
// The watch layer's parts on their own: the shared read queue, what in a git dir counts, the
// ignore option, remote file systems, the latest-only iterator, the entry points, threads.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { Worker } = require('node:worker_threads');
const { tempDir, gitEnv, git, makeRepo, root, modulePath, hostNeeds } = require('./fixtures.js');
const { ReadScheduler } = require('../../lib/watch/scheduler.js');
const { findGitDirs, descendsGitDir, isStatusPath } = require('../../lib/watch/git_dirs.js');
const { compileIgnore } = require('../../lib/watch/ignore.js');
const { remoteFileSystem } = require('../../lib/watch/file_system.js');
const { nextPollInterval } = require('../../lib/watch/timing.js');
const { budgetTotal } = require('../../lib/watch/budget.js');
const { WatchPace } = require('../../lib/watch/watch_pace.js');
const { Slots } = require('../../lib/watch/slots.js');
const { watchWorktrees } = require('../../watch.js');

describe('the read queue', () => {
  // Jobs that finish when told; gives the order in which they started.
  function harness(groups) {
    const scheduler = new ReadScheduler();
    for (const group of groups) scheduler.register(group);
    const started = [];
    const finishers = new Map();
    const submit = (name, group, { high = false, since = 0 } = {}) =>
      scheduler.submit({
        group,
        high,
        since,
        run: () => new Promise((resolve) => {
          started.push(name);
          finishers.set(name, resolve);
        }),
      });
    const finish = async (name) => {
      finishers.get(name)();
      for (let i = 0; i < 5; i++) await Promise.resolve();
    };
    const settle = async () => {
      for (let i = 0; i < 5; i++) await Promise.resolve();
    };
    return { scheduler, started, submit, finish, settle };
  }

  it('runs at most a group\'s concurrency, high ones first, then the longest changed', async () => {
    const group = { concurrency: 2 };
    const { started, submit, finish, settle } = harness([group]);
    submit('a', group, { since: 5 });
    submit('b', group, { since: 1 });
    await settle();
    submit('late', group, { since: 9 });
    submit('old', group, { since: 0 });
    submit('urgent', group, { since: 10, high: true });
    await settle();
    assert.deepEqual(started, ['a', 'b']);
    await finish('a');
    assert.deepEqual(started, ['a', 'b', 'urgent']);
    await finish('b');
    await finish('urgent');
    assert.deepEqual(started, ['a', 'b', 'urgent', 'old', 'late']);
  });

  it('groups share the largest concurrency among them, each within its own', async () => {
    const wide = { concurrency: 3 };
    const narrow = { concurrency: 1 };
    const { started, submit, settle } = harness([wide, narrow]);
    for (const name of ['n1', 'n2']) submit(name, narrow, { since: 0 });
    for (const name of ['w1', 'w2', 'w3']) submit(name, wide, { since: 1 });
    await settle();
    assert.deepEqual(started, ['n1', 'w1', 'w2']);
  });

  it('a job taken back before it starts never runs', async () => {
    const group = { concurrency: 1 };
    const { started, submit, finish, settle } = harness([group]);
    submit('first', group);
    const cancel = submit('second', group);
    await settle();
    cancel();
    await finish('first');
    assert.deepEqual(started, ['first']);
  });
});

describe('the pace of watches', () => {
  it('jobs share each turn in the order they came; the first turn has one step; a step ends or fails only its job', async () => {
    const pace = new WatchPace(3);
    pace.schedule = () => {}; // the turns are run here
    const steps = [];
    const a = pace.run(4, (i) => steps.push(`a${i}`));
    const b = pace.run(3, (i) => {
      if (i === 1) throw new Error('b failed');
      steps.push(`b${i}`);
    });
    const c = pace.run(5, (i) => {
      steps.push(`c${i}`);
      return false;
    });
    const d = pace.run(6, (i) => steps.push(`d${i}`), 0.5);
    const turns = [];
    for (let turn = 0; turn < 5; turn++) {
      pace.turn();
      turns.push(steps.splice(0));
    }
    assert.deepEqual(turns, [['a0'], ['a1', 'a2', 'a3'], ['b0', 'c0'], ['d0', 'd1', 'd2', 'd3', 'd4', 'd5'], []]);
    await a;
    await assert.rejects(b, /b failed/);
    await c;
    await d;
  });
});

describe('slots', () => {
  it('runs at most its size at once, the others in the order they came; a failed task frees its slot', async () => {
    const slots = new Slots(2);
    const started = [];
    const finishers = {};
    const task = (name, fails = false) => () => new Promise((resolve, reject) => {
      started.push(name);
      finishers[name] = () => (fails ? reject(new Error(name)) : resolve(name));
    });
    const settle = () => new Promise((resolve) => setImmediate(resolve));
    const runs = [slots.run(task('a', true)), slots.run(task('b')), slots.run(task('c')), slots.run(task('d'))];
    await settle();
    assert.deepEqual(started, ['a', 'b']);
    finishers.a();
    await assert.rejects(runs[0], /a/);
    await settle();
    assert.deepEqual(started, ['a', 'b', 'c']);
    finishers.b();
    finishers.c();
    await settle();
    assert.deepEqual(started, ['a', 'b', 'c', 'd']);
    finishers.d();
    assert.deepEqual(await Promise.all(runs.slice(1)), ['b', 'c', 'd']);
    assert.equal(slots.busy, 0);
  });
});

describe('git metadata', () => {
  it('finds the git dirs of a repository, a subdirectory, a linked worktree and a submodule', async (t) => {
    const base = tempDir(t);
    const env = gitEnv(base);
    const repo = makeRepo(path.join(base, 'repo'), env, { 'a.txt': 'a\n' });
    fs.mkdirSync(path.join(repo, 'sub', 'dir'), { recursive: true });
    const linked = path.join(base, 'linked');
    git(repo, env, 'worktree', 'add', '-q', '-b', 'side', linked);
    const upstream = makeRepo(path.join(base, 'upstream'), env, { 'u.txt': 'u\n' });
    git(repo, env, '-c', 'protocol.file.allow=always', 'submodule', 'add', '-q', upstream, 'mod');
    const gitDir = path.join(repo, '.git');
    const cases = [
      [repo, { root: repo, gitDir, commonDir: gitDir }],
      [path.join(repo, 'sub', 'dir'), { root: repo, gitDir, commonDir: gitDir }],
      [linked, { root: linked, gitDir: path.join(gitDir, 'worktrees', 'linked'), commonDir: gitDir }],
      [path.join(repo, 'mod'), { root: path.join(repo, 'mod'), gitDir: path.join(gitDir, 'modules', 'mod'), commonDir: path.join(gitDir, 'modules', 'mod') }],
      [base, null],
    ];
    for (const [directory, expected] of cases) assert.deepEqual(await findGitDirs(directory), expected, directory);
  });

  it('watches and reads for the names that change the status, not objects, logs or locks', () => {
    const entered = ['', 'refs', 'refs/heads', 'refs/heads/feature', 'info', 'modules', 'modules/lib/a', 'modules/a/refs', 'modules/a/refs/heads'];
    const skipped = ['objects', 'objects/ab', 'logs', 'refs/remotes', 'refs/tags', 'hooks', 'worktrees', 'modules/a/objects', 'modules/a/logs', 'modules/a/refs/remotes', 'rebase-merge'];
    for (const rel of entered) assert.equal(descendsGitDir(rel), true, rel);
    for (const rel of skipped) assert.equal(descendsGitDir(rel), false, rel);
    const counted = ['index', 'HEAD', 'ORIG_HEAD', 'MERGE_HEAD', 'CHERRY_PICK_HEAD', 'REVERT_HEAD', 'REBASE_HEAD', 'rebase-merge',
      'rebase-apply', 'sequencer', 'packed-refs', 'config', 'info/exclude', 'refs/heads/main', 'refs/heads/a/b',
      'modules/a/index', 'modules/a/HEAD', 'modules/a/refs/heads/main'];
    const left = ['index.lock', 'HEAD.lock', 'refs/heads/main.lock', 'FETCH_HEAD', 'description', 'refs/remotes/origin/main',
      'refs/tags/v1', 'logs/HEAD', 'COMMIT_EDITMSG', 'modules/a/FETCH_HEAD', 'modules/a/index.lock'];
    for (const rel of counted) assert.equal(isStatusPath(rel), true, rel);
    for (const rel of left) assert.equal(isStatusPath(rel), false, rel);
  });
});

describe('options', () => {
  it('ignore: names at any depth, relative paths, RegExps and a function', () => {
    const table = [
      [['node_modules'], { node_modules: true, 'a/node_modules/x': true, 'node_modules_x': false, src: false }],
      [['build/out'], { 'build/out': true, 'build/out/x.o': true, 'build/outer': false, 'x/build/out': false }],
      [['./dist/'], { dist: true, 'dist/a': true, 'src/dist': true }],
      [[/\.tmp$/], { 'a.tmp': true, 'a/b.tmp': true, 'a.tmp/x': false }],
      [(rel) => rel.startsWith('gen'), { gen: true, 'generated/x': true, src: false }],
    ];
    for (const [ignore, expected] of table) {
      const ignored = compileIgnore(ignore);
      for (const [rel, result] of Object.entries(expected)) assert.equal(ignored(rel), result, `${String(ignore)}: ${rel}`);
    }
    assert.throws(() => compileIgnore([42]), TypeError);
    assert.throws(() => compileIgnore('node_modules'), TypeError);
  });

  it('rejects bad options, directories and priorities at once', () => {
    assert.throws(() => watchWorktrees({ concurrency: 9 }), { code: 'ERR_OUT_OF_RANGE' });
    assert.throws(() => watchWorktrees({ concurrency: 0 }), { code: 'ERR_OUT_OF_RANGE' });
    assert.throws(() => watchWorktrees({ backend: 'chokidar' }), { code: 'ERR_INVALID_ARG_VALUE' });
    assert.throws(() => watchWorktrees({ signal: {} }), { code: 'ERR_INVALID_ARG_TYPE' });
    const group = watchWorktrees({ backend: 'polling' });
    assert.throws(() => group.add(''), { code: 'ERR_INVALID_ARG_TYPE' });
    assert.throws(() => group.add('/tmp', { priority: 'urgent' }), { code: 'ERR_INVALID_ARG_VALUE' });
    group.close();
    assert.throws(() => group.add('/tmp'), { code: 'ERR_OSTREL_GROUP_CLOSED' });
  });

  it("'auto' is the walker, also where @parcel/watcher is installed", async () => {
    const group = watchWorktrees({});
    assert.equal(group.backend, 'fs.watch');
    await group.close();
  });

  it('a signal aborted already gives a group closed from the start', async () => {
    const group = watchWorktrees({ backend: 'polling', signal: AbortSignal.abort() });
    assert.equal(group.closed, true);
    assert.throws(() => group.add('/tmp'), { code: 'ERR_OSTREL_GROUP_CLOSED' });
    assert.equal(group.size, 0);
    await group.close();
  });

  it('network and FUSE file systems are known by their statfs type', () => {
    const table = [[0x6969, 'nfs'], [0xff534d42, 'cifs'], [-0xacb2be, 'cifs'], [0xfe534d42, 'smb2'], [0x65735546, 'fuse'],
      [0x01021997, 'v9fs'], [0xef53, null], [0x01021994, null], [0x58465342, null]];
    for (const [type, name] of table) assert.equal(remoteFileSystem(type), name, type.toString(16));
  });

  it('the watch budget is at most half the limit and half of what the user left free', () => {
    // [limit, ours in use, held by the user's processes with ours, total]
    const table = [
      [800, 0, 0, 400],
      [800, 0, 500, 150],
      [800, 100, 600, 200],
      [800, 0, 900, 0],
      [800, 300, 300, 400],
      [800, 0, null, 400],
    ];
    for (const [limit, used, held, total] of table) assert.equal(budgetTotal(limit, used, held), total, `${limit} ${used} ${held}`);
  });

  it('polling stretches by half after each unchanged read, within its bounds', () => {
    const sequence = [];
    let interval;
    for (let i = 0; i < 8; i++) sequence.push((interval = nextPollInterval(interval, 10, false)));
    assert.deepEqual(sequence, [2000, 3000, 4500, 6750, 10125, 15187.5, 22781.25, 34171.875]);
    assert.equal(nextPollInterval(50000, 10, false), 60000);
    assert.equal(nextPollInterval(50000, 10, true), 2000, 'a change resets it');
    assert.equal(nextPollInterval(undefined, 400, true), 8000, '20 times the read');
    assert.equal(nextPollInterval(undefined, 5000, true), 30000);
  });
});

describe('the async iterator', () => {
  // A read that gives whatever `next` holds, so a test decides each result.
  function scripted() {
    const state = (n) => ({ state: { dirtyCount: n, statusFingerprint: `f${n}`, paths: [] } });
    const script = { value: state(0) };
    return { script, state, read: async () => script.value };
  }

  it('keeps only the latest update per worktree, with the previous result it last gave', async (t) => {
    const { script, state, read } = scripted();
    const dir = tempDir(t);
    const group = watchWorktrees({ backend: 'polling', read });
    t.after(() => group.close());
    const updates = group[Symbol.asyncIterator]();
    group.add(dir);
    const first = await updates.next();
    assert.equal(first.value.cause, 'initial');
    for (const n of [1, 2, 3]) {
      script.value = state(n);
      await group.refresh(dir);
    }
    const latest = await updates.next();
    assert.equal(latest.value.result.state.dirtyCount, 3);
    assert.equal(latest.value.previous.state.dirtyCount, 0);
    const pending = updates.next();
    await group.close();
    assert.deepEqual(await pending, { value: undefined, done: true });
  });

  it('for await ends when the group is aborted, and break leaves the group running', async (t) => {
    const { read } = scripted();
    const dir = tempDir(t);
    const controller = new AbortController();
    const group = watchWorktrees({ backend: 'polling', read, signal: controller.signal });
    group.add(dir);
    let seen = 0;
    for await (const update of group) {
      seen++;
      assert.equal(update.source, 'polling');
      break;
    }
    assert.equal(group.closed, false);
    setTimeout(() => controller.abort(), 50);
    for await (const _ of group) seen++;
    assert.equal(seen, 1);
    assert.equal(group.closed, true);
  });

  it("'mode' says when there is no backend, once per worktree", async (t) => {
    const { read } = scripted();
    const dir = tempDir(t);
    const group = watchWorktrees({ backend: 'polling', read });
    t.after(() => group.close());
    const modes = [];
    group.on('mode', (change) => modes.push(change));
    group.add(dir);
    await group.refresh(dir);
    assert.deepEqual(modes, [{ directory: dir, mode: 'polling', reason: 'no_backend' }]);
  });
});

describe('the recursive watch of macOS', () => {
  it('gives paths relative to its root, through the filter, and is closed once', async (t) => {
    const { RecursiveWatch } = require('../../lib/watch/recursive_watch.js');
    const root = tempDir(t);
    fs.mkdirSync(path.join(root, 'a', 'b'), { recursive: true });
    const seen = [];
    const failures = [];
    const watch = new RecursiveWatch({
      root,
      accept: (rel) => !rel.startsWith('skip'),
      onChange: (rel) => seen.push(rel),
      onFailure: (error) => failures.push(error),
    });
    t.after(() => watch.close());
    await watch.start();
    fs.writeFileSync(path.join(root, 'skip.txt'), 'x');
    fs.writeFileSync(path.join(root, 'a', 'b', 'deep.txt'), 'x');
    const deadline = Date.now() + 10000;
    while (!seen.includes('a/b/deep.txt') && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
    assert.ok(seen.includes('a/b/deep.txt'), JSON.stringify(seen));
    assert.ok(!seen.some((rel) => rel.startsWith('skip')));
    watch.close();
    watch.close();
    assert.deepEqual(failures, []);
  });
});

describe('entry points and threads', () => {
  it('ostrel-git/watch gives watchWorktrees through require and import; the main entry is unchanged', async () => {
    const required = require('ostrel-git/watch');
    assert.equal(typeof required.watchWorktrees, 'function');
    const imported = await import('ostrel-git/watch');
    assert.equal(imported.watchWorktrees, required.watchWorktrees);
    assert.equal(imported.default, required);
    assert.deepEqual(Object.keys(require('ostrel-git')), ['readWorktreeState']);
    const types = fs.readFileSync(path.join(root, 'watch.d.ts'), 'utf8');
    assert.match(types, /export function watchWorktrees/);
  });

  it('a group in a worker thread sees a change and lets go of everything when closed', hostNeeds('portClose'), async (t) => {
    const base = tempDir(t);
    const env = gitEnv(base);
    const repo = makeRepo(path.join(base, 'repo'), env, { 'a.txt': 'a\n' });
    const worker = new Worker(
      `const { parentPort, workerData } = require('node:worker_threads');
       const { watchWorktrees } = require(workerData.watch);
       const { readWorktreeState } = require(workerData.modulePath);
       const group = watchWorktrees({ environment: workerData.env, read: readWorktreeState });
       group.on('update', (u) => parentPort.postMessage({ cause: u.cause, dirty: u.result.state.dirtyCount }));
       parentPort.on('message', async () => { await group.close(); parentPort.close(); });
       group.add(workerData.repo);`,
      { eval: true, workerData: { watch: path.join(root, 'watch.js'), modulePath, env, repo } },
    );
    const messages = [];
    const next = () => new Promise((resolve) => worker.once('message', (m) => resolve(messages.push(m))));
    await next();
    fs.writeFileSync(path.join(repo, 'a.txt'), 'from the main thread\n');
    await next();
    assert.deepEqual(messages, [{ cause: 'initial', dirty: 0 }, { cause: 'change', dirty: 1 }]);
    worker.postMessage('close');
    // Nothing left to keep the worker alive: it ends by itself.
    const code = await new Promise((resolve) => worker.once('exit', resolve));
    assert.equal(code, 0);
  });
});
