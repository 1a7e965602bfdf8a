'use strict';
// Turns the suite's figures into tables and a PASS/MISS verdict per goal.

const LABELS = {
  floor: 'floor (C++ posix_spawn)',
  ostrel: 'readWorktreeState',
  execFile: 'execFile + JS parser',
  simpleGit: 'simple-git status()',
  esGit: 'es-git statuses()',
  idle: 'harness (timer wait)',
  execFile8: 'execFile, 8 at once',
};

function ms(v, digits = 2) {
  return v === null || v === undefined || Number.isNaN(v) ? '-' : v.toFixed(digits);
}

function blockText(v) {
  return v === undefined || v === null ? '-' : v.toFixed(2);
}

function mib(kib) {
  return kib === null || kib === undefined ? '-' : (kib / 1024).toFixed(1);
}

function bytes(n) {
  if (n >= 1e6) return `${(n / 1e6).toFixed(2)} MB`;
  if (n >= 1e3) return `${(n / 1e3).toFixed(1)} kB`;
  return `${n} B`;
}

function table(header, rows) {
  const widths = header.map((h, i) => Math.max(h.length, ...rows.map((r) => String(r[i]).length)));
  const line = (cells) => cells.map((c, i) => (i === 0 ? String(c).padEnd(widths[i]) : String(c).padStart(widths[i]))).join('  ');
  return [line(header), line(widths.map((w) => '-'.repeat(w))), ...rows.map(line)].join('\n');
}

function repoTable(name, repo) {
  const floorMedian = repo.approaches.floor.wall.median;
  const rows = [];
  const skipped = [];
  for (const [key, a] of Object.entries(repo.approaches)) {
    if (a.unavailable) {
      skipped.push(`${LABELS[key]} skipped: ${a.unavailable}`);
      continue;
    }
    const rss = repo.rss && repo.rss[key];
    rows.push([
      LABELS[key],
      ms(a.wall.median), ms(a.wall.min), ms(a.wall.max),
      key === 'idle' ? '' : `${(a.wall.median / floorMedian).toFixed(3)}x`,
      a.busy ? ms(a.busy.mean, 3) : '-',
      blockText(a.longestBlock),
      rss ? `${mib(rss.peakKiB)} (+${mib(rss.deltaKiB)})` : '-',
    ]);
  }
  const title = `${name}: ${repo.expected.dirtyCount} dirty entries, ${bytes(repo.outputBytes)} of output, ` +
    `${repo.approaches.floor.wall.n} calls per approach (ms per call)`;
  const header = ['approach', 'median', 'min', 'max', 'vs floor', 'JS CPU/call', 'longest block', 'peak RSS MiB (delta)'];
  return [title, table(header, rows), ...skipped.map((s) => `  ${s}`)].join('\n');
}

function concurrencyTable(title, scenario) {
  const rows = Object.entries(scenario).map(([key, s]) => [
    LABELS[key], ms(s.total.median, 1), ms(s.total.min, 1), ms(s.issue.median), ms(s.busy.median, 1),
    `${blockText(s.longestBlock.median)} / ${blockText(s.longestBlock.max)}`, s.maxGits === null ? '-' : s.maxGits,
  ]);
  return `${title}\n${table(['approach', 'total median', 'total min', 'issue', 'JS CPU', 'longest block median / max', 'most gits alive'], rows)}`;
}

function bigHostTable(s) {
  const rows = Object.entries(s.approaches).map(([key, a]) => [
    LABELS[key], ms(a.small.median), ms(a.big.median), `${a.ratio.toFixed(3)}x`,
  ]);
  return `Small read from a host holding ${mib(s.bigHostRssKiB)} MiB resident vs a fresh host (ms per call)\n` +
    table(['approach', 'small host', 'big host', 'big / small'], rows);
}

function coreBenchTable(core) {
  if (!core || core.skipped) return `C++ microbenchmarks: skipped (${core ? core.skipped : 'not run'})`;
  const rows = core.benchmarks.map((b) => [
    b.name, `${b.real_time.toFixed(1)} ${b.time_unit}`, `${b.cpu_time.toFixed(1)} ${b.time_unit}`,
    b.bytes_per_second ? `${(b.bytes_per_second / 1e6).toFixed(1)} MB/s` : '-',
  ]);
  return `C++ microbenchmarks (${core.binary})\n${table(['benchmark', 'real', 'cpu', 'throughput'], rows)}`;
}

function verdict(ok) {
  if (ok === null) return 'n/a ';
  return ok ? 'PASS' : 'MISS';
}

function evaluateGoals(results) {
  const goals = [];
  const repos = results.repos;
  const ostrelOk = (repo) => repo.approaches.ostrel && !repo.approaches.ostrel.unavailable;

  for (const [name, repo] of Object.entries(repos)) {
    if (!ostrelOk(repo)) {
      goals.push({ goal: `wall time <= 1.05x the floor on ${name}`, ok: null, detail: 'readWorktreeState unavailable' });
      continue;
    }
    const ratio = repo.approaches.ostrel.wall.median / repo.approaches.floor.wall.median;
    goals.push({ goal: `wall time <= 1.05x the floor on ${name}`, ok: ratio <= 1.05, detail: `${ratio.toFixed(3)}x` });
  }

  for (const name of ['small', 'medium']) {
    const repo = repos[name];
    if (!repo) continue;
    if (!ostrelOk(repo)) {
      goals.push({ goal: `JS-thread time per read <= 0.1 ms on ${name}`, ok: null, detail: 'readWorktreeState unavailable' });
      continue;
    }
    const raw = repo.approaches.ostrel.busy.mean;
    const base = repo.approaches.idle.busy.mean;
    const net = raw - base;
    goals.push({
      goal: `JS-thread time per read <= 0.1 ms on ${name}`,
      ok: net <= 0.1,
      detail: `net ${ms(net, 3)} ms = measured ${ms(raw, 3)} - harness ${ms(base, 3)}` +
        `${raw <= 0.1 ? '' : ' (measured alone would MISS)'}`,
    });
  }
  if (repos.wide) {
    const repo = repos.wide;
    if (ostrelOk(repo)) {
      const own = repo.approaches.ostrel.busy.mean;
      const peer = repo.approaches.execFile.busy.mean;
      goals.push({
        goal: 'JS-thread time per read <= half of execFile\'s on wide', ok: own <= peer / 2,
        detail: `${ms(own, 3)} ms vs ${ms(peer, 3)} ms (${(own / peer).toFixed(3)})`,
      });
    } else {
      goals.push({ goal: 'JS-thread time per read <= half of execFile\'s on wide', ok: null, detail: 'readWorktreeState unavailable' });
    }
  }

  for (const [key, title] of [['smallMany', '64 small repositories'], ['mediumMany', 'the medium repository']]) {
    const s = results.scenarios[key];
    if (!s) continue;
    if (!s.ostrel) {
      goals.push({ goal: `longest block <= 2 ms during 64 reads at once (${title})`, ok: null, detail: 'readWorktreeState unavailable' });
      goals.push({ goal: `64 reads at once no slower than execFile limited to 8 (${title})`, ok: null, detail: 'readWorktreeState unavailable' });
      continue;
    }
    const block = s.ostrel.longestBlock.max;
    goals.push({
      goal: `longest block <= 2 ms during 64 reads at once (${title})`, ok: block <= 2,
      detail: `max ${ms(block)} ms over the rounds, median ${ms(s.ostrel.longestBlock.median)} ms; issuing the 64 calls took ${ms(s.ostrel.issue.median)} ms`,
    });
    const own = s.ostrel.total.median;
    const peer = s.execFile8.total.median;
    goals.push({
      goal: `64 reads at once no slower than execFile limited to 8 (${title})`, ok: own <= peer,
      detail: `${ms(own, 1)} ms vs ${ms(peer, 1)} ms (${(own / peer).toFixed(3)}x)`,
    });
  }

  const host = results.scenarios.bigHost;
  if (host) {
    const a = host.approaches.ostrel;
    goals.push({
      goal: `in the ${mib(host.bigHostRssKiB)} MiB host <= 1.05x the small-host latency`, ok: a ? a.ratio <= 1.05 : null,
      detail: a ? `${a.ratio.toFixed(3)}x (execFile: ${host.approaches.execFile.ratio.toFixed(3)}x)` : 'readWorktreeState unavailable',
    });
  }
  return goals;
}

function render(results) {
  const parts = [];
  parts.push(`ostrel-git benchmark, ${results.meta.date}, ${results.meta.cpus} CPUs, node ${results.meta.node}, ${results.meta.git}` +
    `${results.meta.quick ? ', quick' : ''}`);
  for (const [name, repo] of Object.entries(results.repos)) {
    parts.push(repoTable(name, repo));
    if (repo.checks.length > 0) parts.push(`  checks: ${repo.checks.join('; ')}`);
  }
  parts.push([
    'JS CPU/call: CPU time of the JavaScript thread per call, mean (scheduler run time from /proc, read after a sleep);',
    '  the harness row is the same for merely awaiting a timer as long as the floor, the measuring cost included.',
    'longest block: longest turn of the event loop (busy time between 1 ms sampler ticks, measured in a separate',
    '  pass; about 0.1 ms). In the 64-at-once runs it includes time the thread waited for a CPU behind the gits.',
    'peak RSS: VmHWM of a fresh process that loaded only that approach and made the reads; in brackets the growth',
    '  over its figure after loading. Every repository and each 64-at-once run has a fresh process of its own.',
  ].join('\n'));
  const s = results.scenarios;
  if (s.smallMany) parts.push(concurrencyTable('64 reads at once, one per small repository (ms per batch)', s.smallMany));
  if (s.mediumMany) parts.push(concurrencyTable('64 reads at once of the medium repository (ms per batch)', s.mediumMany));
  if (s.bigHost) parts.push(bigHostTable(s.bigHost));
  parts.push(coreBenchTable(results.coreBench));
  const goals = evaluateGoals(results);
  results.goals = goals.map((g) => ({ ...g, verdict: verdict(g.ok).trim() }));
  parts.push(['Goals', ...goals.map((g) => `${verdict(g.ok)}  ${g.goal}: ${g.detail}`)].join('\n'));
  return parts.join('\n\n');
}

module.exports = { render, evaluateGoals, table };
