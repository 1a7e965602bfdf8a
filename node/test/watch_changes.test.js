'use strict';
// Every kind of change a user or git makes gives exactly one update, with the state a read
// made afterwards gives, on each backend.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { tempDir, gitEnv, git, makeRepo, sleep, root, runNode, assertHostOk } = require('./fixtures.js');
const { BACKENDS, watchedGroup, readWorktreeState } = require('./watch_fixtures.js');

// Commits `name` on a new branch `branch` and another file on main, so that the two have
// diverged; main is checked out again.
function commitOnBranchAndMain(dir, env, branch) {
  git(dir, env, 'checkout', '-q', '-b', branch);
  fs.writeFileSync(path.join(dir, `${branch}.txt`), `${branch}\n`);
  git(dir, env, 'add', `${branch}.txt`);
  git(dir, env, 'commit', '-q', '-m', branch);
  git(dir, env, 'checkout', '-q', 'main');
  fs.writeFileSync(path.join(dir, 'main.txt'), 'main\n');
  git(dir, env, 'add', 'main.txt');
  git(dir, env, 'commit', '-q', '-m', 'main');
}

// Each case: `setup(dir, env)` before watching gives the directory to watch (default the
// repository), then `act` is the change whose update is awaited.
const CASES = [
  { name: 'an edit', act: (dir) => fs.writeFileSync(path.join(dir, 'a.txt'), 'edited\n') },
  { name: 'a new file', act: (dir) => fs.writeFileSync(path.join(dir, 'new.txt'), 'new\n') },
  { name: 'a deleted file', act: (dir) => fs.rmSync(path.join(dir, 'a.txt')) },
  {
    name: 'a file in a new directory',
    act: (dir) => {
      fs.mkdirSync(path.join(dir, 'x', 'y'), { recursive: true });
      fs.writeFileSync(path.join(dir, 'x', 'y', 'deep.txt'), 'deep\n');
    },
  },
  {
    name: 'git add',
    setup: (dir) => fs.writeFileSync(path.join(dir, 'staged.txt'), 'staged\n'),
    act: (dir, env) => git(dir, env, 'add', 'staged.txt'),
  },
  {
    name: 'a commit',
    setup: (dir, env) => {
      fs.writeFileSync(path.join(dir, 'a.txt'), 'changed\n');
      git(dir, env, 'add', 'a.txt');
    },
    act: (dir, env) => git(dir, env, 'commit', '-q', '-m', 'second'),
  },
  {
    name: 'a checkout',
    setup: (dir, env) => {
      git(dir, env, 'checkout', '-q', '-b', 'other');
      fs.writeFileSync(path.join(dir, 'other.txt'), 'other\n');
      git(dir, env, 'add', 'other.txt');
      git(dir, env, 'commit', '-q', '-m', 'other');
      git(dir, env, 'checkout', '-q', 'main');
    },
    act: (dir, env) => git(dir, env, 'checkout', '-q', 'other'),
  },
  {
    name: 'a merge',
    setup: (dir, env) => commitOnBranchAndMain(dir, env, 'topic'),
    act: (dir, env) => git(dir, env, 'merge', '-q', '--no-edit', 'topic'),
  },
  {
    name: 'a rebase',
    setup: (dir, env) => {
      commitOnBranchAndMain(dir, env, 'topic');
      git(dir, env, 'checkout', '-q', 'topic');
    },
    act: (dir, env) => git(dir, env, 'rebase', '-q', 'main'),
  },
  {
    name: 'a commit in a linked worktree',
    setup: (dir, env) => {
      const linked = path.join(path.dirname(dir), 'linked');
      git(dir, env, 'worktree', 'add', '-q', '-b', 'side', linked);
      fs.writeFileSync(path.join(linked, 'side.txt'), 'side\n');
      git(linked, env, 'add', 'side.txt');
      return linked;
    },
    act: (linked, env) => git(linked, env, 'commit', '-q', '-m', 'side'),
  },
  {
    name: 'an edit in a submodule',
    setup: submodule,
    act: (dir) => fs.writeFileSync(path.join(dir, 'sub', 's.txt'), 'edited in the submodule\n'),
  },
  {
    name: 'a commit in a submodule',
    setup: (dir, env) => {
      submodule(dir, env);
      fs.writeFileSync(path.join(dir, 'sub', 's.txt'), 'edited in the submodule\n');
      git(path.join(dir, 'sub'), env, 'add', 's.txt');
    },
    act: (dir, env) => git(path.join(dir, 'sub'), env, 'commit', '-q', '-m', 'in the submodule'),
  },
];

// A submodule `sub` in the repository `dir`, committed.
function submodule(dir, env) {
  const upstream = makeRepo(path.join(path.dirname(dir), 'upstream'), env, { 's.txt': 'sub\n' });
  git(dir, env, '-c', 'protocol.file.allow=always', 'submodule', 'add', '-q', upstream, 'sub');
  git(dir, env, 'commit', '-q', '-m', 'add the submodule');
}

for (const backend of BACKENDS) {
  describe(`one update per change (${backend})`, { concurrency: true }, () => {
    for (const { name, setup, act } of CASES) {
      it(name, async (t) => {
        const base = tempDir(t);
        const env = gitEnv(base);
        const repo = makeRepo(path.join(base, 'repo'), env, { 'a.txt': 'a\n' });
        const dir = (await setup?.(repo, env)) ?? repo;
        const watched = watchedGroup(t, { environment: env, backend });
        watched.group.add(dir);
        await watched.started();
        const before = watched.updates.length;

        act(dir, env);
        const update = await watched.nextUpdate();
        assert.ok(update, 'no update came');
        await watched.settle();
        assert.equal(watched.updates.length - before, 1, 'exactly one update');
        assert.equal(update.cause, 'change');
        assert.equal(update.source, 'events');
        assert.equal(update.directory, dir);
        const now = await readWorktreeState(dir, env);
        assert.deepEqual(update.result, now);
        assert.notEqual(update.previous.state.statusFingerprint, now.state.statusFingerprint);
      });
    }
  });
}

// `.git` replaced while watched: the watches of the git dirs must follow it. Each case gives
// the change, after which a commit must still be seen.
const REPLACED = [
  {
    name: 'rm -rf .git && git init',
    replace: (dir, env) => {
      fs.rmSync(path.join(dir, '.git'), { recursive: true });
      git(dir, env, 'init', '-q', '-b', 'main');
    },
  },
  {
    name: 'another .git moved in',
    replace: (dir, env) => {
      const other = makeRepo(path.join(path.dirname(dir), 'other'), env, { 'a.txt': 'other\n' });
      fs.rmSync(path.join(dir, '.git'), { recursive: true });
      fs.renameSync(path.join(other, '.git'), path.join(dir, '.git'));
    },
  },
];

for (const backend of BACKENDS) {
  describe(`a replaced .git (${backend})`, { concurrency: true }, () => {
    for (const { name, replace } of REPLACED) {
      it(`${name}: a commit 2 s later is seen`, async (t) => {
        const base = tempDir(t);
        const env = gitEnv(base);
        const repo = makeRepo(path.join(base, 'repo'), env, { 'a.txt': 'a\n' });
        const watched = watchedGroup(t, { environment: env, backend });
        watched.group.add(repo);
        await watched.started();
        replace(repo, env);
        assert.ok(await watched.nextUpdate(), 'the replacement was seen');
        await watched.settle();
        await sleep(2000);
        git(repo, env, 'add', '-A');
        git(repo, env, 'commit', '-q', '-m', 'in the new repository');
        // Well within the safety read.
        const update = await watched.nextUpdate(10000);
        assert.ok(update, 'the commit was seen');
        assert.equal(update.source, 'events');
        assert.deepEqual(update.result, await readWorktreeState(repo, env));
      });
    }
  });
}

// The same during a set-up: a linked worktree whose common dir's walk is held, so that its
// first read and the read of the replacement come before its watches are all there.
const DURING_SETUP = `
  const fs = require('node:fs');
  const path = require('node:path');
  const { execFileSync } = require('node:child_process');
  const assert = require('node:assert/strict');
  const { wt, common, env, backend, root } = JSON.parse(process.env.CASE);
  const walks = require(path.join(root, 'lib', 'watch', 'tree_walk.js'));
  const walk = walks.listDirectories;
  let release;
  const held = new Promise((resolve) => (release = resolve));
  walks.listDirectories = async (dir, options) => {
    if (dir === common) await held;
    return walk(dir, options);
  };
  const { watchWorktrees } = require(path.join(root, 'watch.js'));
  const { readWorktreeState } = require(process.env.OSTREL_GIT_MODULE);
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const git = (...args) => execFileSync('git', args, { cwd: wt, env: { ...process.env, ...env } });
  (async () => {
    const group = watchWorktrees({ environment: env, backend, read: readWorktreeState });
    const updates = [];
    group.on('update', (update) => updates.push(update));
    const next = async (count, ms) => {
      for (const end = Date.now() + ms; updates.length < count && Date.now() < end; ) await sleep(10);
      return updates[count - 1];
    };
    try {
      group.add(wt);
      assert.ok(await next(1, 15000), 'the first update');
      fs.rmSync(path.join(wt, '.git'));
      git('init', '-q', '-b', 'main');
      assert.ok(await next(2, 15000), 'the replacement was seen');
      release();
      await sleep(2000);
      git('add', '-A');
      git('commit', '-q', '-m', 'in the new repository');
      // Well within the safety read.
      const update = await next(3, 10000);
      assert.ok(update, 'the commit was seen');
      assert.equal(update.source, 'events');
      assert.deepEqual(update.result, await readWorktreeState(wt, env));
    } finally {
      release();
      await group.close();
    }
    console.log('host: ok');
  })();
`;

for (const backend of BACKENDS) {
  it(`a .git replaced during the set-up (${backend}): a commit 2 s after it is seen`, async (t) => {
    const base = tempDir(t);
    const env = gitEnv(base);
    const main = makeRepo(path.join(base, 'main'), env, { 'a.txt': 'a\n' });
    const wt = path.join(base, 'wt');
    git(main, env, 'worktree', 'add', '-q', '-b', 'topic', wt);
    const outcome = await runNode(DURING_SETUP, {
      env: { CASE: JSON.stringify({ wt, common: path.join(main, '.git'), env, backend, root }) },
      timeout: 60000,
    });
    assertHostOk(outcome);
  });
}
