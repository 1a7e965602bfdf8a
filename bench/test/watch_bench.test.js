'use strict';
// The watch benchmark's report: its tables and goal lines from figures given here, without
// measuring anything.
const { it } = require('node:test');
const assert = require('node:assert/strict');
const { report, percentile } = require('../watch.js');

const idle = (cpuPerMinMs, rssMiB) => ({ cpuPerMinMs, watches: 100, rssMiB, rssGrowthMiB: 1, readsInWindow: 0 });
const polling = { cpuPerMinMs: 90000, rssMiB: 60, readP95Ms: 2600, roundsBehind: 3 };

function results({ cpu = 40, rss = 120, latency = 110, read = 6, turn = 4, over10 = 0 } = {}) {
  return {
    idle: { 1: { polling, 'fs.watch': idle(1, 50) }, 500: { polling, 'fs.watch': idle(cpu, rss) } },
    latency: { 'fs.watch': { medianMs: latency, p95Ms: latency + 20, readMedianMs: read, samples: 40 } },
    start: { 'fs.watch': { startMs: 900, readMs: 350, longestTurnMs: turn, longestTurnRanMs: turn / 2, watches: 20025, rssGrowthMiB: 48 } },
    many: {
      reading: { startMs: 200, longestTurnMs: 0.5, turnsOver10: 0 },
      'fs.watch': { startMs: 600, longestTurnMs: over10 > 0 ? 12 : 4, turnsOver10: over10, watches: 16800 },
    },
  };
}

const goals = (text) => text.split('\n').filter((line) => /^- (PASS|MISS) /.test(line));
const options = { counts: [1, 500], backends: ['fs.watch'], windowMs: 60000, deepDirs: 20000 };

it('every goal passes within its bound and misses beyond it', () => {
  assert.deepEqual(goals(report(results(), options)).map((line) => line.slice(2, 6)), ['PASS', 'PASS', 'PASS', 'PASS', 'PASS']);
  const missed = goals(report(results({ cpu: 600, rss: 250, latency: 170, read: 6, turn: 12, over10: 1 }), options));
  assert.deepEqual(missed.map((line) => line.slice(2, 6)), ['MISS', 'MISS', 'MISS', 'MISS', 'MISS']);
  assert.match(missed[0], /500 idle worktrees \(fs\.watch\) under 0\.5 s of CPU a minute: 600 ms \(polling every 5 s: 90000 ms\)/);
  assert.match(missed[4], /no turn over 10 ms while 300 worktrees start at once \(fs\.watch\): longest 12\.0 ms \(reading them once: 0\.5 ms\)/);
});

it('the idle table sets polling beside watching, with the ratio and the rounds that fell behind', () => {
  const row = report(results(), options).split('\n').find((line) => line.startsWith('| 500 |'));
  assert.equal(row, '| 500 | 40.0, 100, 120 | 90000, 60.0, 2600 ms, 3 rounds over 5 s | fs.watch 2250x |');
});

it('the start of many worktrees is set beside reading them once, with the ratio of the longest turns', () => {
  const rows = report(results(), options).split('\n').filter((line) => /^\| (reading each|watching \()/.test(line));
  assert.deepEqual(rows, ['| reading each once (baseline) | 200 ms | 0.5 ms | 0 | - | 1.0x |', '| watching (fs.watch) | 600 ms | 4.0 ms | 0 | 16800 | 8.0x |']);
});

it('percentiles take the nearest rank', () => {
  assert.equal(percentile([5, 1, 4, 2, 3], 50), 3);
  assert.equal(percentile([1, 2, 3, 4, 5, 6, 7, 8, 9, 10], 95), 10);
  assert.equal(percentile([], 50), null);
});
