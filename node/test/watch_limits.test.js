'use strict';
// Out of watches: a worktree falls back to polling with one 'mode' event, keeps updating,
// and is watched again once watches are free. Each run gets a user namespace of its own with
// a small inotify limit, so the test takes nothing from the machine's other users.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { root, modulePath, tempDir, gitEnv, makeRepo, runCommand, hostNeeds } = require('./fixtures.js');
const { BACKENDS } = require('./watch_fixtures.js');

const LIMIT = 400; // the group's budget is half of it

function ownWatchLimit() {
  const probe = spawnSync('unshare', ['-Ur', 'sh', '-c', `echo ${LIMIT} > /proc/sys/user/max_inotify_watches`], { stdio: 'ignore' });
  return probe.status === 0;
}

// Runs in the namespace: a helper holds `hold` watches, then the group watches `repo`; edits
// it while polling, again once a retry of the watches has failed, frees the helper's watches,
// adds and removes another worktree, and edits again. The retry comes after 1.5 s instead of
// a minute. Prints what the group said as JSON.
const SCENARIO = `
const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { watchWorktrees } = require(path.join(process.env.ROOT, 'watch.js'));
require(path.join(process.env.ROOT, 'lib', 'watch', 'timing.js')).WATCH_RETRY_MS = 1500;
const { readWorktreeState } = require(process.env.OSTREL_GIT_MODULE);
const { repo, other, hold, backend, env } = JSON.parse(process.env.SCENARIO);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const HOLDER = \`
  const fs = require('node:fs');
  const path = require('node:path');
  const base = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'ostrel-hold-'));
  const watchers = [];
  for (let i = 0; i < Number(process.argv[1]); i++) {
    const dir = path.join(base, String(i));
    fs.mkdirSync(dir);
    watchers.push(fs.watch(dir, () => {}));
  }
  process.stdout.write('ready');
  process.stdin.on('end', () => { for (const w of watchers) w.close(); fs.rmSync(base, { recursive: true }); process.exit(0); });
  process.stdin.resume();
\`;

async function main() {
  let holder = null;
  if (hold > 0) {
    holder = spawn(process.execPath, ['-e', HOLDER, String(hold)], { stdio: ['pipe', 'pipe', 'inherit'] });
    await new Promise((resolve) => holder.stdout.once('data', resolve));
  }
  const modes = [];
  const updates = [];
  const group = watchWorktrees({ environment: env, backend, read: readWorktreeState });
  group.on('mode', (change) => modes.push(change));
  group.on('update', (update) => updates.push({ cause: update.cause, source: update.source, dirty: update.result.state?.dirtyCount }));
  const waitFor = async (test, ms = 30000) => { const end = Date.now() + ms; while (!test() && Date.now() < end) await sleep(20); };

  group.add(repo);
  await waitFor(() => updates.length > 0);
  fs.writeFileSync(path.join(repo, 'a.txt'), 'edited while polling\\n');
  await waitFor(() => updates.length > 1);
  await sleep(1000);
  const modesWhilePolling = modes.length;
  // Past the retry, which found no more watches than before: still polled.
  await sleep(1500);
  fs.writeFileSync(path.join(repo, 'c.txt'), 'after a failed retry\\n');
  await waitFor(() => updates.length > 2, 15000);

  if (holder) {
    holder.stdin.end();
    await new Promise((resolve) => holder.once('exit', resolve));
  }
  group.add(other);
  await waitFor(() => updates.length > 3);
  group.remove(other);
  await waitFor(() => modes.length > modesWhilePolling, 5000);
  await sleep(500);
  fs.writeFileSync(path.join(repo, 'b.txt'), 'new\\n');
  await waitFor(() => updates.some((u) => u.dirty === 3), 15000);
  await group.close();
  process.stdout.write(JSON.stringify({ modes, modesWhilePolling, updates }));
}
main();
`;

const CASES = [
  { name: "the kernel's limit, taken by another process", hold: 350, dirs: 100, recovers: true },
  { name: 'the budget, half the limit', hold: 0, dirs: 300, recovers: false },
  // 100 watches free: the repository's 64 would fit, but leave too few to others.
  { name: 'the budget, half of what another process left free', hold: 300, dirs: 60, recovers: true },
];

describe('out of watches', hostNeeds('evalFlag', { concurrency: true, skip: !ownWatchLimit() && 'needs a user namespace with an inotify watch limit of its own' }), () => {
  for (const backend of BACKENDS) {
    for (const { name, hold, dirs, recovers } of CASES) {
      it(`${name} (${backend}): polling, one 'mode', updates go on`, async (t) => {
        const base = tempDir(t);
        const env = gitEnv(base);
        const repo = makeRepo(path.join(base, 'repo'), env, { 'a.txt': 'a\n' });
        for (let i = 0; i < dirs; i++) fs.mkdirSync(path.join(repo, `d${i}`));
        const other = makeRepo(path.join(base, 'other'), env, { 'o.txt': 'o\n' });
        const scenario = JSON.stringify({ repo, other, hold, backend, env });
        const { code, stdout, stderr } = await runCommand(
          'unshare',
          ['-Ur', 'sh', '-c', `echo ${LIMIT} > /proc/sys/user/max_inotify_watches && exec "$0" -e "$1"`, process.execPath, SCENARIO],
          { env: { ...process.env, ROOT: root, OSTREL_GIT_MODULE: modulePath, SCENARIO: scenario }, timeout: 120000 },
        );
        assert.equal(code, 0, stderr);
        const { modes, modesWhilePolling, updates } = JSON.parse(stdout);
        assert.deepEqual(modes[0], { directory: repo, mode: 'polling', reason: 'watch_limit' });
        assert.equal(modesWhilePolling, 1, "one 'mode' while polling");
        assert.deepEqual(updates.slice(0, 3), [
          { cause: 'initial', source: 'polling', dirty: 0 },
          { cause: 'poll', source: 'polling', dirty: 1 },
          { cause: 'poll', source: 'polling', dirty: 2 },
        ], 'polled on after a failed retry');
        const last = updates.find((u) => u.dirty === 3);
        assert.ok(last, 'the last edit was seen');
        if (recovers) {
          assert.deepEqual(modes.slice(1), [{ directory: repo, mode: 'events' }]);
          assert.equal(last.source, 'events');
        } else {
          assert.equal(modes.length, 1, 'a retry that fails again says nothing');
          assert.equal(last.source, 'polling');
        }
      });
    }
  }
});
