'use strict';
// The benchmark suite's own parts, without timing: the JavaScript parser that the execFile
// approach uses, the repository generator, the concurrency limiter and the floor program.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const { parsePorcelainV2 } = require('../../bench/parser.js');
const { generate, hermeticEnv } = require('../../bench/repos.js');
const { GIT_ARGS, buildFloor, runFloor, limitConcurrency } = require('../../bench/approaches.js');

const OID = 'a'.repeat(40);
const HASH = 'b'.repeat(40);

function tempDir(t) {
  const dir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'ostrel-bench-test-')));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

function z(...records) {
  return Buffer.from(records.map((r) => `${r}\0`).join(''), 'utf8');
}

function sha256(buf) {
  return crypto.createHash('sha256').update(buf).digest('hex');
}

describe('bench JS parser', () => {
  const cases = [
    {
      name: 'headers only give a clean state with head and branch',
      out: z(`# branch.oid ${OID}`, '# branch.head main'),
      want: { dirtyCount: 0, paths: [], head: OID, branch: 'main' },
    },
    {
      name: 'initial and detached leave head and branch out',
      out: z('# branch.oid (initial)', '# branch.head (detached)'),
      want: { dirtyCount: 0, paths: [] },
    },
    {
      name: 'every entry kind, in output order, renames with their source',
      out: z(
        `# branch.oid ${OID}`, '# branch.head feature x', '# branch.upstream origin/x',
        `1 .M N... 100644 100644 100644 ${HASH} ${HASH} dir/a file.txt`,
        `2 R. N... 100644 100644 100644 ${HASH} ${HASH} R100 new name.txt`, 'old name.txt',
        `u UU N... 100644 100644 100644 100644 ${HASH} ${HASH} ${HASH} conflict.txt`,
        '? untracked.txt', '! ignored.txt', '? untracked.txt',
      ),
      want: {
        dirtyCount: 5,
        paths: ['dir/a file.txt', 'new name.txt', 'old name.txt', 'conflict.txt', 'untracked.txt', 'untracked.txt'],
        head: OID,
        branch: 'feature x',
      },
    },
  ];
  for (const c of cases) {
    it(c.name, () => {
      assert.deepEqual(parsePorcelainV2(c.out), { ...c.want, statusFingerprint: sha256(c.out) });
    });
  }

  const malformed = [
    ['output without the final NUL', Buffer.from('# branch.head main')],
    ['an unknown record', z('# branch.head main', 'x what')],
    ['a rename without its source', z(`2 R. N... 100644 100644 100644 ${HASH} ${HASH} R100 new`)],
    ['an entry with too few fields', z('1 .M N... 100644')],
  ];
  for (const [name, out] of malformed) {
    it(`rejects ${name}`, () => assert.throws(() => parsePorcelainV2(out)));
  }
});

describe('bench repositories', () => {
  it('generate the dirty entries they promise, as real git reports them', (t) => {
    const dir = path.join(tempDir(t), 'repo');
    const profile = { fanout: [2, 3], filesPerDir: 4, modified: 3, staged: 2, added: 2, deleted: 1, untracked: 5, newDirs: 2 };
    const { dirtyCount } = generate(dir, profile, 42);
    const r = spawnSync('git', GIT_ARGS, { cwd: dir, env: hermeticEnv() });
    assert.equal(r.status, 0, r.stderr.toString());
    const state = parsePorcelainV2(r.stdout);
    assert.equal(dirtyCount, 3 + 2 + 2 + 1 + 5);
    assert.equal(state.dirtyCount, dirtyCount);
    assert.equal(state.branch, 'main');
    assert.equal(state.paths.filter((p) => p.startsWith('added/')).length, 2);

    const again = path.join(path.dirname(dir), 'again');
    generate(again, profile, 42);
    const head = (d) => spawnSync('git', ['rev-parse', 'HEAD'], { cwd: d, env: hermeticEnv(), encoding: 'utf8' }).stdout;
    assert.equal(head(again), head(dir), 'the same seed gives the same commit');
  });
});

describe('bench concurrency limit', () => {
  it('keeps at most the limit in flight and completes every call in order', async () => {
    let inFlight = 0;
    let most = 0;
    const limited = limitConcurrency(async (i) => {
      most = Math.max(most, ++inFlight);
      await new Promise((resolve) => setTimeout(resolve, 1));
      inFlight--;
      return i;
    }, 3);
    const out = await Promise.all(Array.from({ length: 10 }, (_, i) => limited(i)));
    assert.deepEqual(out, [...Array(10).keys()]);
    assert.equal(most, 3);
  });
});

describe('bench floor program', () => {
  it('compiles and reads git status of a tiny repository to the end', async (t) => {
    const tmp = tempDir(t);
    const repo = path.join(tmp, 'repo');
    generate(repo, { fanout: [], filesPerDir: 2, modified: 1, staged: 0, added: 0, deleted: 0, untracked: 1, newDirs: 1 }, 7);
    const binary = buildFloor(tmp);
    const expected = spawnSync('git', GIT_ARGS, { cwd: repo }).stdout;
    const run = await runFloor(binary, 2, repo);
    assert.equal(run.times.length, 2);
    assert.ok(run.times.every((ms) => ms > 0));
    assert.equal(run.bytes, expected.length);
    assert.ok(run.rssKiB > 0);
  });
});
