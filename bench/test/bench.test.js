'use strict';
// The benchmark suite's own parts, without timing: the JavaScript parsers of the execFile
// approaches, the repository generator, the concurrency limiter, the floor program, the git
// command and environment read from the module's source, and the goal lines.
//
//   node --test bench/test   (npm run bench:test)
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const { parsePorcelainV2 } = require('../parser.js');
const { generate, hermeticEnv } = require('../repos.js');
const { GIT_ARGS, buildFloor, runFloor, limitConcurrency, splitRecords, loadModule } = require('../approaches.js');
const { CONTRACT, GIT_DIR, parseContract, isScrubbed } = require('../contract.js');
const { evaluateGoals, render } = require('../report.js');
const { markdown } = require('../markdown.js');

const ROOT = path.resolve(__dirname, '..', '..');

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
    it(`split('\\0') counts the same entries: ${c.name}`, () => {
      assert.equal(splitRecords(c.out).dirtyCount, c.want.dirtyCount);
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

describe('bench git command and environment', () => {
  it('are the ones readWorktreeState hands to git', async (t) => {
    const { mod, reason } = loadModule(ROOT);
    if (!mod) return t.skip(`no built module: ${reason}`);
    const tmp = tempDir(t);
    const record = path.join(tmp, 'record.json');
    const bin = path.join(tmp, 'bin');
    fs.mkdirSync(bin);
    fs.writeFileSync(path.join(bin, 'git'), `#!${process.execPath}
require('fs').writeFileSync(${JSON.stringify(record)}, JSON.stringify({ args: process.argv.slice(2), env: process.env }));
process.stdout.write('# branch.oid (initial)\\0# branch.head main\\0');
`, { mode: 0o755 });
    const caller = {
      PATH: bin, HOME: tmp, KEEP_ME: 'kept', GIT_AUTHOR_NAME: 'kept too',
      git_dir: '/elsewhere', Lc_All: 'de_DE.UTF-8', PAGER: 'less', GIT_OPTIONAL_LOCKS: '1',
      GIT_CONFIG_KEY_0: 'core.pager', GIT_CONFIG_VALUE_12: 'x', GIT_CONFIG_KEY_X: 'not numbered',
    };
    const result = await mod.readWorktreeState(tmp, caller);
    assert.equal(result.error, undefined);
    const seen = JSON.parse(fs.readFileSync(record, 'utf8'));
    assert.deepEqual(seen.args, GIT_ARGS);

    const expected = Object.fromEntries(Object.entries(caller).filter(([name]) => !isScrubbed(CONTRACT, name)));
    Object.assign(expected, Object.fromEntries(CONTRACT.forcedEnv));
    assert.deepEqual(seen.env, expected);
    assert.equal(seen.env.GIT_CONFIG_KEY_X, 'not numbered');
    assert.equal(seen.env.KEEP_ME, 'kept');
  });

  it('stop the bench when the source no longer has the parsed shape', () => {
    const header = fs.readFileSync(path.join(GIT_DIR, 'env.h'), 'utf8');
    const source = fs.readFileSync(path.join(GIT_DIR, 'env.cpp'), 'utf8');
    assert.deepEqual(parseContract(header, source), CONTRACT);
    const broken = [
      ['the arguments renamed', header.replace('git_status_args', 'status_args'), source],
      ['an argument the parse misses', header.replace(/7> git_status_args/, '8> git_status_args'), source],
      ['a forced pair too few', header.replace(/5> forced_git_env/, '6> forced_git_env'), source],
      ['a scrubbed name too few', header, source.replace(/26> kScrubbedNames/, '27> kScrubbedNames')],
      ['the numbered names gone', header, source.replace(/GIT_CONFIG_KEY_|GIT_CONFIG_VALUE_/g, 'X')],
    ];
    for (const [name, h, s] of broken) assert.throws(() => parseContract(h, s), /bench\/contract\.js/, name);
  });
});

describe('bench goal lines', () => {
  const approach = (wallMedian, busyMean, longestBlock) => ({
    wall: { n: 1, median: wallMedian }, busy: { mean: busyMean }, longestBlock,
  });
  function results({ turn, cpu, rss }) {
    const repo = (extra) => ({
      expected: { dirtyCount: 1 }, outputBytes: 10, checks: [],
      approaches: {
        floor: { wall: { n: 1, median: 10, min: 10, max: 10 } },
        ostrel: approach(10, cpu, turn), execFile: approach(12, 100, 50), execFileSplit: approach(11, 60, 40),
        idle: approach(10, 0.2, 0.1), pool: approach(0.1, 0.3, 0.1), ...extra,
      },
    });
    return {
      meta: { date: 'today', cpus: 2, node: 'v20', git: 'git' },
      repos: {
        small: repo({ ostrel: approach(10, 0.35, turn) }),
        wide: { ...repo({}), rss: { ostrel: { peakKiB: rss }, execFile: { peakKiB: 1000 }, execFileSplit: { peakKiB: 900 } } },
      },
      scenarios: {},
    };
  }
  const verdicts = (r) => Object.fromEntries(evaluateGoals(r).map((g) => [g.goal, g.ok]));
  const cases = [
    { name: 'all met', input: { turn: 2, cpu: 19.8, rss: 900 }, want: true },
    { name: 'a 2.1 ms turn', input: { turn: 2.1, cpu: 19.8, rss: 900 }, miss: /no turn caused by a read > 2 ms/ },
    { name: 'CPU above a third of execFile + split', input: { turn: 1, cpu: 19.9, rss: 900 }, miss: /0\.33x execFile \+ split/ },
    { name: 'RSS above the lowest execFile', input: { turn: 1, cpu: 10, rss: 901 }, miss: /peak RSS during the 200k read/ },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const got = verdicts(results(c.input));
      const failed = Object.keys(got).filter((g) => got[g] === false && !g.startsWith('wall time'));
      if (c.want) assert.deepEqual(failed, []);
      else assert.ok(failed.length > 0 && failed.every((g) => c.miss.test(g)), failed.join('; '));
    });
  }
  it('render a report of every section', () => {
    const r = results({ turn: 1, cpu: 10, rss: 900 });
    r.readBench = { binary: 'read_bench', small: { rounds: 1, floor: 1, read: 1 }, large: { rounds: 1, floor: 2, read: 2 } };
    r.coreBench = { binary: 'core_bench', benchmarks: [{ name: 'BM', real_time: 1, cpu_time: 1, time_unit: 'ms' }] };
    const stderr = (kind, turn) => ({ kind, stderrLength: 2 ** 28, wall: { median: 1 }, busy: { median: 1 }, longestBlock: turn });
    r.scenarios.hugeStderr = { ostrel: stderr('output_limit', 1.5), execFileStderr: stderr('ERR', 200) };
    const text = render(r);
    assert.match(text, /^PASS {2}longest turn <= 2 ms converting a 256 MiB stderr/m);
    const md = markdown({ ...r, meta: { ...r.meta, machine: 'machine' } });
    assert.match(md, /^\| wide \(1 dirty\) \| 10\.0 ms \| 10\.0 ms \(1\.00x\), JS 9\.70, turn 1\.00 \|/m);
    assert.match(md, /^- PASS JS-thread CPU for 200k paths <= 0\.33x/m);
    assert.match(text, /^PASS {2}JS-thread CPU per read <= 0\.1 ms above one thread-pool round trip on small/m);
    assert.match(text, /^PASS {2}C\+\+ read_worktree <= 1\.03x the floor on small/m);
  });
});

describe('bench compared build', () => {
  const approach = (median) => ({ wall: { n: 1, median }, busy: { mean: 1 }, longestBlock: 1 });
  const repo = (own, compared) => ({
    expected: { dirtyCount: 1 }, outputBytes: 10, checks: [],
    approaches: {
      floor: approach(10), ostrel: approach(own), ...(compared === undefined ? {} : { ostrelB: compared }),
      execFile: approach(12), idle: approach(10), pool: approach(0.1),
    },
  });
  const goals = (meta, repos) =>
    evaluateGoals({ meta, repos, scenarios: {} }).filter((g) => / back end: | compared build: /.test(g.goal));

  it('gives its wall time as a ratio of this build, one line per repository, named by back end', () => {
    const got = goals({ backend: 'linux', compareBackend: 'posix' }, {
      small: repo(10, approach(10.4)), medium: repo(20, approach(21.2)), large: repo(40, { unavailable: 'not built' }),
    });
    assert.deepEqual(got.map((g) => [g.goal, g.ok]), [
      ["the posix back end: wall time <= 1.05x the linux back end's on small", true],
      ["the posix back end: wall time <= 1.05x the linux back end's on medium", false],
      ["the posix back end: wall time <= 1.05x the linux back end's on large", null],
    ]);
    assert.match(got[1].detail, /^1\.060x \(median 21\.20 ms against 20\.00 ms\)$/);
  });

  it('says nothing without one, and names it plainly where its build names no back end', () => {
    assert.deepEqual(goals({}, { small: repo(10) }), []);
    assert.deepEqual(goals({}, { small: repo(10, approach(10)) }).map((g) => g.goal),
      ["the compared build: wall time <= 1.05x this build's on small"]);
  });
});

describe('bench longest-turn sampler', () => {
  const { BlockSampler } = require('../measure.js');
  it('sees a 20 ms block of the JavaScript thread, and only in its own window', async () => {
    const sampler = new BlockSampler();
    await sampler.start();
    try {
      await sampler.flush();
      sampler.take();
      await new Promise((resolve) => setTimeout(resolve, 20));
      await sampler.flush();
      const idle = sampler.take().longestBlock;
      const end = performance.now() + 20;
      while (performance.now() < end) {
        // busy
      }
      await sampler.flush();
      const busy = sampler.take().longestBlock;
      assert.ok(busy >= 19.5 && busy < 1000, `busy window: ${busy} ms`);
      assert.ok(idle < busy, `idle window ${idle} ms, busy ${busy} ms`);
    } finally {
      await sampler.stop();
    }
  });
});

describe('bench steady polling', () => {
  const { analyze, steadyPolling, TickRecorder, GcRecorder, overlaps } = require('../polling.js');
  const tick = (start, end, busy, ran = busy) => ({ start, end, busy, ran });
  const gc = (start, duration, kind = 'minor') => ({ start, duration, kind });

  it('split the longest turn into collector pauses and the rest', () => {
    const ticks = [tick(0, 1, 0.5), tick(1, 30, 28, 20), tick(30, 31, 0.4), tick(31, 35, 3.5, 3), tick(35, 36, 0.9)];
    const gcs = [gc(5, 20), gc(30.5, 0.2), gc(36, 0.3, 'major'), gc(40, 0.1, 'weakcb')];
    const r = analyze(ticks, gcs, 2);
    assert.equal(r.longestTurn, 28);
    assert.equal(r.longestTurnCpu, 20);
    assert.equal(r.longestTurnGc, 20);
    assert.equal(r.longestTurnOutsideGc, 3.5, 'the tick with a pause inside and the one touching a pause at its end do not count');
    assert.equal(r.longestTurnOutsideGcCpu, 3);
    assert.deepEqual([r.longestGc, r.longestGcKind], [20, 'minor']);
    assert.equal(r.scavengesPerRead, 1);
    assert.equal(r.scavengeMsPerRead, 10.1);
    assert.deepEqual(Object.keys(r.gcByKind).sort(), ['major', 'minor', 'weakcb']);
    assert.equal(r.gcPausesOutsideTurns, 0);
    assert.equal(analyze(ticks, [gc(31.5, 4)], 1).gcPausesOutsideTurns, 1, 'a pause longer than every turn it overlaps');
    assert.deepEqual(analyze([], [], 1).longestGcKind, null);
  });

  it('treat a pause as inside a tick only if their intervals intersect', () => {
    const t = tick(10, 20, 5);
    const cases = [[gc(5, 5), false], [gc(20, 1), false], [gc(5, 5.01), true], [gc(19.9, 1), true], [gc(12, 1), true], [gc(0, 30), true]];
    for (const [g, want] of cases) assert.equal(overlaps(t, g), want, JSON.stringify(g));
  });

  it('see a collection in a busy turn on the sampler\'s clock', async () => {
    const { collectGarbage } = require('../measure.js');
    const sampler = new TickRecorder();
    const gcs = new GcRecorder();
    await sampler.start();
    try {
      await sampler.flush();
      sampler.take();
      gcs.start();
      const keep = Array.from({ length: 200000 }, (_, i) => `p${i}`);
      collectGarbage();
      await sampler.flush();
      const pauses = await gcs.stop();
      const forced = pauses.filter((g) => g.kind === 'major');
      assert.ok(forced.length >= 1 && keep.length > 0, JSON.stringify(pauses));
      assert.equal(analyze(sampler.records, pauses, 1).gcPausesOutsideTurns, 0, JSON.stringify({ pauses, ticks: sampler.records }));
    } finally {
      await sampler.stop();
    }
  });

  it('poll an approach in both modes, and stop on a wrong count', async () => {
    let calls = 0;
    const approach = {
      name: 'fake',
      async call() {
        calls++;
        await new Promise((resolve) => setTimeout(resolve, 1));
        return { dirtyCount: 3, paths: Array.from({ length: 1000 }, (_, i) => `f${i}`) };
      },
    };
    const plan = { warmup: 1, reads: 2, gap: 1 };
    for (const mode of ['hold', 'drop']) {
      const r = await steadyPolling({ approach, dir: '.', mode, plan, expectedDirtyCount: 3 });
      assert.equal(r.mode, mode);
      assert.ok(r.ticks > 0);
      assert.equal(r.busy.n, 2);
      assert.equal(r.wall.n, 2);
    }
    assert.equal(calls, 2 * (1 + 2 + 2));
    await assert.rejects(steadyPolling({ approach, dir: '.', mode: 'hold', plan, expectedDirtyCount: 4 }), /counted 3 dirty entries/);
    await assert.rejects(steadyPolling({ approach, dir: '.', mode: 'keep', plan }), /unknown polling mode/);
  });

  const mode = (turn, outside) => ({
    longestTurn: turn, longestTurnCpu: turn, longestTurnGc: turn - outside, longestTurnOutsideGc: outside,
    longestTurnOutsideGcCpu: outside, longestGc: turn - outside, longestGcKind: 'minor', scavengesPerRead: 1,
    scavengeMsPerRead: 5, gcMsPerRead: 6, busy: { median: 10 }, wall: { median: 300 },
  });
  const results = (own, extra = {}) => ({
    meta: { date: '2026-01-01', machine: 'machine', cpus: 2, node: 'v20', git: 'git version 2' },
    repos: {},
    scenarios: {
      polling: {
        repo: 'wide', dirtyCount: 200000, reads: 12, gap: 20,
        approaches: { ostrel: own, execFileSplit: { hold: mode(34, 27), drop: mode(35, 35) }, ...extra },
      },
    },
  });
  const goals = (r) => evaluateGoals(r).filter((g) => g.goal.startsWith('steady polling'));

  it('give goal lines on the held state, the baseline beside', () => {
    const cases = [
      { own: { hold: mode(2, 1.5), drop: mode(40, 40) }, want: [true, true] },
      { own: { hold: mode(25, 1.9), drop: mode(1, 1) }, want: [false, true] },
      { own: { hold: mode(25, 2.1), drop: mode(1, 1) }, want: [false, false] },
      { own: { unavailable: 'not built' }, want: [null, null] },
    ];
    for (const c of cases) {
      const got = goals(results(c.own));
      assert.deepEqual(got.map((g) => g.goal), [
        'steady polling on wide (hold): longest turn <= 2 ms',
        'steady polling on wide (hold): longest turn outside collections <= 2 ms',
      ]);
      assert.deepEqual(got.map((g) => g.ok), c.want, JSON.stringify(c.own));
      if (c.want[0] !== null) assert.match(got[1].detail, /execFile \+ split\('\\0'\): 27\.00 ms/);
    }
  });

  it('render the table in the report and in the README', () => {
    const r = results({ hold: mode(25, 3), drop: mode(10, 4) }, { ostrelB: { hold: mode(3, 1), drop: mode(2, 1) } });
    const text = render(r);
    assert.match(text, /^Steady polling of wide/m);
    assert.match(text, /^readWorktreeState +hold +25\.00 \(25\.00\) +22\.00 +3\.00 \(3\.00\) +22\.00 minor/m);
    assert.match(text, /^MISS {2}steady polling on wide \(hold\): longest turn <= 2 ms: 25\.00 ms, 22\.00 ms of it collecting.*compared build: 3\.00 ms; execFile/m);
    const md = markdown(r);
    assert.match(md, /^\| steady polling, 12 reads 20 ms apart, ms \| readWorktreeState \| readWorktreeState, compared build \| execFile \+ split\('\\0'\) \|$/m);
    assert.match(md, /^\| wide, hold \| turn 25\.0 \(GC 22\.0\), outside GC 3\.00, pause 22\.0 minor, 1\.00 scavenges 5\.00 ms\/read, JS 10\.0 \|/m);
    assert.doesNotMatch(md, /^\| scenario \|/m, 'no empty table of the other scenarios');
  });
});
