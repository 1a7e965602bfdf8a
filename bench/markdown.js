#!/usr/bin/env node
'use strict';
// The figures of saved runs as the tables of bench/README.md, which quotes a run as it was:
//
//   node bench/markdown.js bench/results.json [bench/results-cpus0-1.json ...]

const fs = require('node:fs');
const { evaluateGoals } = require('./report.js');

// Below a few scheduler ticks the thread's run time says nothing about a turn.
const RAN_FROM = 10;
const COLUMNS = ['ostrel', 'execFile', 'execFileSplit', 'simpleGit', 'esGit', 'gitAlone'];
const HEADINGS = {
  ostrel: 'readWorktreeState', execFile: 'execFile + JS parser', execFileSplit: "execFile + split('\\0')",
  simpleGit: 'simple-git', esGit: 'es-git', gitAlone: 'git alone (output to /dev/null)',
};

// A longest turn; with the run-queue wait (measured since it was recorded) how long the thread
// ran and waited for a CPU in it, else the run time of a long one only.
function turnText(a) {
  if (a.longestBlockWait !== undefined) {
    return `turn ${fixed(a.longestBlock)} (ran ${fixed(a.longestBlockCpu)}, queued ${fixed(a.longestBlockWait)})`;
  }
  return `turn ${fixed(a.longestBlock)}${a.longestBlockCpu !== undefined && a.longestBlock >= RAN_FROM ? ` (ran ${fixed(a.longestBlockCpu)})` : ''}`;
}

function fixed(v, digits) {
  if (v === undefined || v === null || Number.isNaN(v)) return '-';
  if (digits !== undefined) return v.toFixed(digits);
  return v >= 100 ? v.toFixed(0) : v >= 10 ? v.toFixed(1) : v.toFixed(2);
}

function row(cells) {
  return `| ${cells.join(' | ')} |`;
}

function tableOf(header, rows) {
  return [row(header), row(header.map(() => '---')), ...rows.map(row)].join('\n');
}

function runLine(r) {
  const m = r.meta;
  return `${m.date.slice(0, 10)}, ${m.machine}; ${m.cpus} CPUs used${m.pinnedCpus ? ` (${m.pinnedCpus})` : ''}, ` +
    `Node.js ${m.node.replace(/^v/, '')}, ${m.git.replace('git version ', 'git ')}` +
    `${m.loadAverage !== undefined ? `, load average ${m.loadAverage.toFixed(1)} / ${m.loadAverageAtEnd.toFixed(1)} (start / end)` : ''}`;
}

function repoTitle(name, repo) {
  const mb = repo.outputBytes >= 1e6 ? `, ${(repo.outputBytes / 1e6).toFixed(1)} MB` : '';
  return `${name} (${repo.expected.dirtyCount.toLocaleString('en-US')} dirty${mb})`;
}

// Per repository: wall median (x floor), JS-thread CPU net of the pool round trip, longest turn.
function reposTable(r) {
  const present = COLUMNS.filter((k) => Object.values(r.repos).some((repo) => repo.approaches[k] && !repo.approaches[k].unavailable));
  const rows = Object.entries(r.repos).map(([name, repo]) => {
    const floor = repo.approaches.floor.wall.median;
    const pool = repo.approaches.pool.busy.mean;
    return [repoTitle(name, repo), `${fixed(floor)} ms`, ...present.map((k) => {
      const a = repo.approaches[k];
      if (!a || a.unavailable) return '-';
      const workers = a.workerCpu && a.workerCpu.n ? `, workers ${fixed(a.workerCpu.median)}` : '';
      return `${fixed(a.wall.median)} ms (${(a.wall.median / floor).toFixed(2)}x), JS ${fixed(a.busy.mean - pool)}${workers}, ` +
        turnText(a);
    })];
  });
  return tableOf(['repository', 'floor', ...present.map((k) => HEADINGS[k])], rows);
}

function rssTable(r) {
  const rows = Object.entries(r.repos).filter(([, repo]) => repo.rss).map(([name, repo]) => [
    name, ...['floor', 'ostrel', 'execFile', 'execFileSplit'].map((k) => {
      const s = repo.rss[k];
      return s ? `${(s.peakKiB / 1024).toFixed(1)} (+${(s.deltaKiB / 1024).toFixed(1)})` : '-';
    }),
  ]);
  return tableOf(['peak RSS, MiB (growth)', 'floor', 'readWorktreeState', 'execFile + JS parser', "execFile + split('\\0')"], rows);
}

function scenarioTable(r) {
  const s = r.scenarios;
  const rows = [];
  const batch = (x) => (x ? `${fixed(x.total.median)} ms, turn ${fixed(x.longestBlock.max)} ms, ${x.maxGits} gits` : '-');
  if (s.smallMany) rows.push(['64 reads at once, 64 small repositories: total, longest turn, most gits', batch(s.smallMany.ostrel), batch(s.smallMany.execFile), batch(s.smallMany.execFile8)]);
  if (s.mediumMany) rows.push(['64 reads at once of the medium repository', batch(s.mediumMany.ostrel), batch(s.mediumMany.execFile), batch(s.mediumMany.execFile8)]);
  if (s.hugeStderr) {
    const e = (x) => (x ? `JS ${fixed(x.busy.median)} ms, turn ${fixed(x.longestBlock)} ms` : '-');
    rows.push(['256 MiB of stderr (output_limit)', e(s.hugeStderr.ostrel), e(s.hugeStderr.execFileStderr), '']);
  }
  if (s.bigHost) {
    const h = (x) => (x ? `${fixed(x.big.median)} / ${fixed(x.small.median)} ms (${x.ratio.toFixed(2)}x)` : '-');
    rows.push([`small read in a host holding ${(s.bigHost.bigHostRssKiB / 1024 ** 2).toFixed(1)} GiB, against a fresh host`,
      h(s.bigHost.approaches.ostrel), h(s.bigHost.approaches.execFile), '']);
  }
  return tableOf(['scenario', 'readWorktreeState', 'execFile', 'execFile, 8 at a time'], rows);
}

// Steady polling: per mode, the longest turn and what the collector took of it, per approach.
function pollingTable(p) {
  const keys = ['ostrel', 'ostrelB', 'execFileSplit'].filter((k) => p.approaches[k] && !p.approaches[k].unavailable);
  const heading = (k) => (k === 'ostrelB' ? 'readWorktreeState, compared build' : HEADINGS[k]);
  const cell = (x) => `turn ${fixed(x.longestTurn)} (GC ${fixed(x.longestTurnGc)}), outside GC ${fixed(x.longestTurnOutsideGc)}, ` +
    `pause ${fixed(x.longestGc)}${x.longestGcKind ? ` ${x.longestGcKind}` : ''}, ${fixed(x.scavengesPerRead)} scavenges ` +
    `${fixed(x.scavengeMsPerRead)} ms/read, JS ${fixed(x.busy.median)}`;
  const modes = Object.keys(p.approaches[keys[0]] || {});
  const rows = modes.map((mode) => [`${p.repo}, ${mode}`, ...keys.map((k) => (p.approaches[k][mode] ? cell(p.approaches[k][mode]) : '-'))]);
  return tableOf([`steady polling, ${p.reads} reads ${p.gap} ms apart, ms`, ...keys.map(heading)], rows);
}

function goalsList(r) {
  return evaluateGoals(r).map((g) => `- ${g.ok === null ? 'n/a' : g.ok ? 'PASS' : 'MISS'} ${g.goal}: ${g.detail}`).join('\n');
}

function markdown(r) {
  const parts = [`Run of ${runLine(r)}.`];
  if (Object.keys(r.repos || {}).length > 0) parts.push(reposTable(r), rssTable(r));
  const { polling, ...others } = r.scenarios || {};
  if (Object.keys(others).length > 0) parts.push(scenarioTable(r));
  if (polling) parts.push(pollingTable(polling));
  parts.push(goalsList(r));
  return parts.join('\n\n');
}

if (require.main === module) {
  const files = process.argv.slice(2);
  if (files.length === 0) {
    process.stderr.write('usage: node bench/markdown.js RESULTS.json...\n');
    process.exit(2);
  }
  process.stdout.write(`${files.map((f) => markdown(JSON.parse(fs.readFileSync(f, 'utf8')))).join('\n\n')}\n`);
}

module.exports = { markdown };
