'use strict';
// Turns the suite's figures into tables and a PASS/MISS verdict per goal.

const LABELS = {
  floor: 'floor (C++ posix_spawn)',
  ostrel: 'readWorktreeState',
  ostrelB: 'readWorktreeState, the compared build',
  execFile: 'execFile + JS parser',
  execFileSplit: "execFile + split('\\0')",
  simpleGit: 'simple-git status()',
  esGit: 'es-git statuses()',
  idle: 'harness (timer wait)',
  pool: 'fs.promises.stat (pool round trip)',
  gitAlone: 'git alone (output to /dev/null)',
  execFile8: 'execFile, 8 at once',
  execFileStderr: 'execFile, maxBuffer 256 MiB',
};
const REFERENCES = new Set(['idle', 'pool', 'gitAlone']);

function ms(v, digits = 2) {
  return v === null || v === undefined || Number.isNaN(v) ? '-' : v.toFixed(digits);
}

// A longest turn, with how long the thread ran in it and, where known, how long it waited in
// the run queue for a CPU.
function blockText(v, cpu, waited) {
  if (v === undefined || v === null) return '-';
  if (cpu === undefined || cpu === null || Number.isNaN(cpu)) return v.toFixed(2);
  return waited === undefined || waited === null ? `${v.toFixed(2)} (${cpu.toFixed(2)})` : `${v.toFixed(2)} (${cpu.toFixed(2)}, queued ${waited.toFixed(2)})`;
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
  const poolMean = repo.approaches.pool ? repo.approaches.pool.busy.mean : NaN;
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
      REFERENCES.has(key) ? '' : `${(a.wall.median / floorMedian).toFixed(3)}x`,
      a.busy ? ms(a.busy.mean, 3) : '-',
      a.busy && key !== 'pool' ? ms(a.busy.mean - poolMean, 3) : '',
      blockText(a.longestBlock, a.longestBlockCpu, a.longestBlockWait),
      a.workerCpu ? ms(a.workerCpu.median) : '',
      rss ? `${mib(rss.peakKiB)} (+${mib(rss.deltaKiB)})` : '-',
    ]);
  }
  const title = `${name}: ${repo.expected.dirtyCount} dirty entries, ${bytes(repo.outputBytes)} of output, ` +
    `${repo.approaches.floor.wall.n} calls per approach (ms per call)`;
  const header = ['approach', 'median', 'min', 'max', 'vs floor', 'JS CPU/call', 'net of pool', 'longest turn (ran, queued)',
    'workers CPU/call', 'peak RSS MiB (delta)'];
  return [title, table(header, rows), ...skipped.map((s) => `  ${s}`)].join('\n');
}

function concurrencyTable(title, scenario) {
  const rows = Object.entries(scenario).map(([key, s]) => [
    LABELS[key], ms(s.total.median, 1), ms(s.total.min, 1), ms(s.issue.median), ms(s.busy.median, 1),
    `${blockText(s.longestBlock.median)} / ${blockText(s.longestBlock.max, s.longestBlockCpuAtMax)}`, s.maxGits === null ? '-' : s.maxGits,
  ]);
  return `${title}\n${table(['approach', 'total median', 'total min', 'issue', 'JS CPU', 'longest turn median / max (ran)', 'most gits alive'], rows)}`;
}

function bigHostTable(s) {
  const rows = Object.entries(s.approaches).map(([key, a]) => [
    LABELS[key], ms(a.small.median), ms(a.big.median), `${a.ratio.toFixed(3)}x`,
  ]);
  return `Small read from a host holding ${mib(s.bigHostRssKiB)} MiB resident vs a fresh host (ms per call)\n` +
    table(['approach', 'small host', 'big host', 'big / small'], rows);
}

function pollingTable(p) {
  const rows = [];
  const skipped = [];
  for (const [key, modes] of Object.entries(p.approaches)) {
    if (modes.unavailable) {
      skipped.push(`${LABELS[key]} skipped: ${modes.unavailable}`);
      continue;
    }
    for (const [mode, r] of Object.entries(modes)) {
      rows.push([
        LABELS[key], mode, blockText(r.longestTurn, r.longestTurnCpu), ms(r.longestTurnGc),
        blockText(r.longestTurnOutsideGc, r.longestTurnOutsideGcCpu), r.longestGcKind ? `${ms(r.longestGc)} ${r.longestGcKind}` : '-',
        ms(r.scavengesPerRead), ms(r.scavengeMsPerRead), ms(r.gcMsPerRead), ms(r.busy.median, 1), ms(r.wall.median, 1),
      ]);
    }
  }
  const title = `Steady polling of ${p.repo} (${p.dirtyCount} dirty entries): ${p.reads} reads ${p.gap} ms apart after one full ` +
    'collection, none forced, a fresh process per approach and mode (ms)';
  const header = ['approach', 'mode', 'longest turn (ran)', 'GC in it', 'outside GC (ran)', 'longest GC pause',
    'scavenges/read', 'scavenge ms/read', 'GC ms/read', 'JS CPU/read', 'wall/read'];
  const notes = [
    '  hold: the caller keeps the latest state until the next one arrives; drop: it keeps only dirtyCount.',
    '  GC in it: collector pauses within the longest turn; outside GC: the longest turn that overlaps no pause',
    '  (pauses from a PerformanceObserver on \'gc\', on the sampler\'s clock). JS CPU/read and wall/read: medians',
    '  of a second pass without the sampler, in the same regime.',
  ];
  const unaligned = Object.values(p.approaches).flatMap((m) => (m.unavailable ? [] : Object.values(m)))
    .reduce((n, r) => n + (r.gcPausesOutsideTurns || 0), 0);
  if (unaligned > 0) notes.push(`  ${unaligned} collector pauses lay in no turn as long as themselves: the clocks disagree.`);
  return [title, table(header, rows), ...skipped.map((x) => `  ${x}`), ...notes].join('\n');
}

function readBenchTable(r) {
  const rows = [
    ...['small', 'large'].map((name) => [
      `${name}, one read (median of ${r[name].rounds})`, ms(r[name].floor, 3), ms(r[name].read, 3),
      `${(r[name].read / r[name].floor).toFixed(3)}x`, '',
    ]),
  ];
  if (r.many) {
    rows.push([`${r.many.reads} small at once (median of ${r.many.rounds})`, `${ms(r.many.floor8, 2)} (8 at a time)`,
      ms(r.many.read, 2), `${(r.many.read / r.many.floor8).toFixed(3)}x`, r.many.mostGitsAlive]);
  }
  return `read_worktree in C++ against the floor, no Node.js (${r.binary}; ms)\n` +
    table(['case', 'floor', 'read_worktree', 'ratio', 'most gits alive'], rows);
}

function stderrTable(s) {
  const rows = Object.entries(s).map(([key, a]) => [
    LABELS[key], a.kind || '-', (a.stderrLength / 2 ** 20).toFixed(1), ms(a.wall.median, 1), ms(a.busy.median, 1),
    blockText(a.longestBlock, a.longestBlockCpu),
  ]);
  return 'A git that writes 256 MiB of text to stderr (the output limit), ms per read\n' +
    table(['approach', 'error', 'stderr MiB', 'wall median', 'JS CPU median', 'longest turn (ran)'], rows);
}

function coreBenchTable(core) {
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

function unavailable(goal) {
  return { goal, ok: null, detail: 'readWorktreeState unavailable' };
}

// Where another build was measured beside this one: its wall time as a ratio of this build's,
// in the same run. Named by its back end where its build says which (the POSIX one beside the
// Linux one, say).
function comparedGoals(repos, meta, goals) {
  const own = meta.backend ? `the ${meta.backend} back end's` : "this build's";
  const other = meta.compareBackend ? `the ${meta.compareBackend} back end` : 'the compared build';
  for (const [name, repo] of Object.entries(repos)) {
    const b = repo.approaches.ostrelB;
    if (!b) continue;
    const goal = `${other}: wall time <= 1.05x ${own} on ${name}`;
    const a = repo.approaches.ostrel;
    if (!a || a.unavailable || b.unavailable) {
      goals.push(unavailable(goal));
      continue;
    }
    const ratio = b.wall.median / a.wall.median;
    goals.push({
      goal, ok: ratio <= 1.05,
      detail: `${ratio.toFixed(3)}x (median ${ms(b.wall.median)} ms against ${ms(a.wall.median)} ms)`,
    });
  }
}

function repoGoals(repos, goals) {
  const ostrelOk = (repo) => repo.approaches.ostrel && !repo.approaches.ostrel.unavailable;
  for (const [name, repo] of Object.entries(repos)) {
    const wallGoal = `wall time <= 1.05x the floor on ${name}`;
    const turnGoal = `no turn caused by a read > 2 ms on ${name}`;
    if (!ostrelOk(repo)) {
      goals.push(unavailable(wallGoal), unavailable(turnGoal));
      continue;
    }
    const own = repo.approaches.ostrel;
    const ratio = own.wall.median / repo.approaches.floor.wall.median;
    goals.push({ goal: wallGoal, ok: ratio <= 1.05, detail: `${ratio.toFixed(3)}x` });
    const peer = repo.approaches.execFileSplit || repo.approaches.execFile;
    goals.push({
      goal: turnGoal, ok: own.longestBlock <= 2,
      detail: `longest turn ${ms(own.longestBlock)} ms, the thread ran ${ms(own.longestBlockCpu)} ms of it` +
        `${own.longestBlockWait !== undefined ? ` and waited ${ms(own.longestBlockWait)} ms for a CPU` : ''}` +
        `${own.longestBlockShared !== undefined ? `; ${ms(own.longestBlockShared)} ms in the host shared with the others` : ''} (${LABELS[peer === repo.approaches.execFile ? 'execFile' : 'execFileSplit']}: ` +
        `${ms(peer.longestBlock)} ms; the timer-wait row: ${ms(repo.approaches.idle.longestBlock)} ms` +
        `${repo.approaches.gitAlone ? `; git alone: ${ms(repo.approaches.gitAlone.longestBlock)} ms` : ''})`,
    });
  }

  for (const name of ['small', 'medium']) {
    const repo = repos[name];
    if (!repo) continue;
    const goal = `JS-thread CPU per read <= 0.1 ms above one thread-pool round trip on ${name}`;
    if (!ostrelOk(repo)) {
      goals.push(unavailable(goal));
      continue;
    }
    const raw = repo.approaches.ostrel.busy.mean;
    const pool = repo.approaches.pool.busy.mean;
    const net = raw - pool;
    goals.push({
      goal, ok: net <= 0.1,
      detail: `net ${ms(net, 3)} ms = measured ${ms(raw, 3)} - fs.promises.stat ${ms(pool, 3)}; ` +
        `above the timer wait: ${ms(raw - repo.approaches.idle.busy.mean, 3)} ms`,
    });
  }

  const large = repos.large;
  if (large && large.approaches.gitAlone) {
    const goal = "longest turn <= half of git alone's, or <= 2 ms, on large";
    if (!ostrelOk(large)) {
      goals.push(unavailable(goal));
    } else {
      const own = large.approaches.ostrel.longestBlock;
      const alone = large.approaches.gitAlone.longestBlock;
      goals.push({
        goal, ok: own <= 2 || own <= alone / 2,
        detail: `${ms(own)} ms against git alone's ${ms(alone)} ms (${(own / alone).toFixed(2)}x)`,
      });
    }
  }

  const wide = repos.wide;
  if (!wide) return;
  const workerGoal = "workers' CPU per read <= 25 ms on wide";
  const workers = ostrelOk(wide) && wide.approaches.ostrel.workerCpu;
  if (workers) {
    goals.push({
      goal: workerGoal, ok: workers.median <= 25,
      detail: `median ${ms(workers.median)} ms (${ms(workers.min)} to ${ms(workers.max)}) over ${workers.n} reads`,
    });
  } else {
    goals.push({ goal: workerGoal, ok: null, detail: 'the workers\' threads are not listed here' });
  }
  const halfGoal = 'JS-thread CPU per read <= half of execFile + JS parser on wide';
  const splitGoal = "JS-thread CPU for 200k paths <= 0.33x execFile + split('\\0') on wide";
  const rssGoal = 'peak RSS during the 200k read <= execFile\'s on wide';
  if (!ostrelOk(wide)) {
    goals.push(unavailable(halfGoal), unavailable(splitGoal), unavailable(rssGoal));
    return;
  }
  const own = wide.approaches.ostrel.busy.mean;
  const full = wide.approaches.execFile.busy.mean;
  goals.push({ goal: halfGoal, ok: own <= full / 2, detail: `${ms(own, 1)} ms vs ${ms(full, 1)} ms (${(own / full).toFixed(3)})` });
  const split = wide.approaches.execFileSplit;
  if (split && !split.unavailable) {
    goals.push({
      goal: splitGoal, ok: own <= 0.33 * split.busy.mean,
      detail: `${ms(own, 1)} ms vs ${ms(split.busy.mean, 1)} ms (${(own / split.busy.mean).toFixed(3)}x)`,
    });
  }
  const rss = wide.rss || {};
  if (rss.ostrel && rss.execFile) {
    const peers = ['execFile', 'execFileSplit'].filter((k) => rss[k]);
    const lowest = Math.min(...peers.map((k) => rss[k].peakKiB));
    goals.push({
      goal: rssGoal, ok: rss.ostrel.peakKiB <= lowest,
      detail: `${mib(rss.ostrel.peakKiB)} MiB vs ${peers.map((k) => `${LABELS[k]} ${mib(rss[k].peakKiB)}`).join(', ')} MiB ` +
        '(VmHWM of a fresh process each; the lowest counts)',
    });
  }
}

function scenarioGoals(scenarios, goals) {
  for (const [key, title] of [['smallMany', '64 small repositories'], ['mediumMany', 'the medium repository']]) {
    const s = scenarios[key];
    if (!s) continue;
    const turnGoal = `longest turn <= 2 ms during 64 reads at once (${title})`;
    const totalGoal = `64 reads at once no slower than execFile limited to 8 (${title})`;
    if (!s.ostrel) {
      goals.push(unavailable(turnGoal), unavailable(totalGoal));
      continue;
    }
    const block = s.ostrel.longestBlock.max;
    goals.push({
      goal: turnGoal, ok: block <= 2,
      detail: `max ${ms(block)} ms over the rounds (the thread ran ${ms(s.ostrel.longestBlockCpuAtMax)} ms of it), median ${ms(s.ostrel.longestBlock.median)} ms; issuing the 64 calls took ${ms(s.ostrel.issue.median)} ms`,
    });
    const own = s.ostrel.total.median;
    const peer = s.execFile8.total.median;
    goals.push({
      goal: totalGoal, ok: own <= peer,
      detail: `${ms(own, 1)} ms vs ${ms(peer, 1)} ms (${(own / peer).toFixed(3)}x)`,
    });
  }

  const stderr = scenarios.hugeStderr;
  if (stderr) {
    const goal = 'longest turn <= 2 ms converting a 256 MiB stderr (where possible)';
    goals.push(stderr.ostrel
      ? { goal, ok: stderr.ostrel.longestBlock <= 2, detail: `${ms(stderr.ostrel.longestBlock, 1)} ms (execFile: ${ms(stderr.execFileStderr.longestBlock, 1)} ms)` }
      : unavailable(goal));
  }

  const host = scenarios.bigHost;
  if (host) {
    const a = host.approaches.ostrel;
    goals.push({
      goal: `in the ${mib(host.bigHostRssKiB)} MiB host <= 1.05x the small-host latency`, ok: a ? a.ratio <= 1.05 : null,
      detail: a ? `${a.ratio.toFixed(3)}x (execFile: ${host.approaches.execFile.ratio.toFixed(3)}x)` : 'readWorktreeState unavailable',
    });
  }
}

function pollingGoals(p, goals) {
  const turnGoal = `steady polling on ${p.repo} (hold): longest turn <= 2 ms`;
  const outsideGoal = `steady polling on ${p.repo} (hold): longest turn outside collections <= 2 ms`;
  const own = p.approaches.ostrel;
  if (!own || own.unavailable) {
    goals.push(unavailable(turnGoal), unavailable(outsideGoal));
    return;
  }
  const others = ['ostrelB', 'execFileSplit'].filter((k) => p.approaches[k] && !p.approaches[k].unavailable);
  const beside = (field) => others.map((k) => `${LABELS[k]}: ${ms(p.approaches[k].hold[field])} ms`).join('; ');
  const hold = own.hold;
  goals.push({
    goal: turnGoal, ok: hold.longestTurn <= 2,
    detail: `${ms(hold.longestTurn)} ms, ${ms(hold.longestTurnGc)} ms of it collecting; ` +
      `${hold.longestGcKind ? `longest pause ${ms(hold.longestGc)} ms (${hold.longestGcKind})` : 'no collection'}` +
      `${others.length ? ` (${beside('longestTurn')})` : ''}`,
  });
  goals.push({
    goal: outsideGoal, ok: hold.longestTurnOutsideGc <= 2,
    detail: `${ms(hold.longestTurnOutsideGc)} ms${others.length ? ` (${beside('longestTurnOutsideGc')})` : ''}`,
  });
}

function readBenchGoals(r, goals) {
  const small = r.small.read / r.small.floor;
  goals.push({ goal: 'C++ read_worktree <= 1.03x the floor on small', ok: small <= 1.03, detail: `${small.toFixed(3)}x` });
  if (r.many) {
    const many = r.many.read / r.many.floor8;
    goals.push({
      goal: 'C++ 64 reads at once <= 1.15x the floor run 8 at a time', ok: many <= 1.15,
      detail: `${many.toFixed(3)}x, at most ${r.many.mostGitsAlive} gits alive`,
    });
  }
}

function evaluateGoals(results) {
  const goals = [];
  repoGoals(results.repos || {}, goals);
  comparedGoals(results.repos || {}, results.meta || {}, goals);
  scenarioGoals(results.scenarios || {}, goals);
  if (results.scenarios && results.scenarios.polling) pollingGoals(results.scenarios.polling, goals);
  if (results.readBench) readBenchGoals(results.readBench, goals);
  return goals;
}

function render(results) {
  const parts = [];
  const m = results.meta;
  parts.push(`ostrel-git benchmark, ${m.date}, ${m.machine || ''}; ${m.cpus} CPUs used` +
    `${m.pinnedCpus ? ` (pinned to ${m.pinnedCpus})` : ''}, node ${m.node}, ${m.git}${m.quick ? ', quick' : ''}` +
    `${m.addon ? `; addon ${m.addon}` : ''}${m.compare ? `; compared with ${m.compare}` : ''}` +
    `${m.loadAverage !== undefined ? `; load average ${m.loadAverage.toFixed(1)} at the start, ${(m.loadAverageAtEnd ?? NaN).toFixed(1)} at the end` : ''}`);
  const repos = Object.entries(results.repos || {});
  for (const [name, repo] of repos) {
    parts.push(repoTable(name, repo));
    if (repo.checks.length > 0) parts.push(`  checks: ${repo.checks.join('; ')}`);
  }
  if (repos.length > 0) {
    parts.push([
      'JS CPU/call: CPU time of the JavaScript thread per call, mean (scheduler run time from /proc, read after a sleep).',
      '  Two reference rows are measured the same way: awaiting a timer as long as the floor, and one fs.promises.stat',
      '  (one round trip through the thread pool, the least any asynchronous native call costs); net of pool: the',
      '  JS CPU/call minus the fs.promises.stat row.',
      'longest turn: longest turn of the event loop (busy time between 1 ms sampler ticks, measured in a separate',
      '  pass, for each repository the median of 3 fresh processes per approach; about 0.1 ms). In brackets how long the thread',
      '  ran in it, exact only to a scheduler tick (a few ms), and how long it was queued for a CPU (behind the gits,',
      '  the module\'s workers, or other load); the rest it waited for the collector\'s helper threads. The git',
      '  alone row is git with its output to /dev/null, started by another process: the turns git\'s own threads make.',
      'workers CPU/call: CPU time of the module\'s "ostrel-git" threads per call, median (schedstat of each).',
      'peak RSS: VmHWM of a fresh process that loaded only that approach and made the reads; in brackets the growth',
      '  over its figure after loading. Every repository and each 64-at-once run has a fresh process of its own.',
    ].join('\n'));
  }
  const s = results.scenarios || {};
  if (s.smallMany) parts.push(concurrencyTable('64 reads at once, one per small repository (ms per batch)', s.smallMany));
  if (s.mediumMany) parts.push(concurrencyTable('64 reads at once of the medium repository (ms per batch)', s.mediumMany));
  if (s.hugeStderr) parts.push(stderrTable(s.hugeStderr));
  if (s.bigHost) parts.push(bigHostTable(s.bigHost));
  if (s.polling) parts.push(pollingTable(s.polling));
  if (results.readBench) parts.push(readBenchTable(results.readBench));
  if (results.coreBench) parts.push(coreBenchTable(results.coreBench));
  const goals = evaluateGoals(results);
  results.goals = goals.map((g) => ({ ...g, verdict: verdict(g.ok).trim() }));
  parts.push(['Goals', ...goals.map((g) => `${verdict(g.ok)}  ${g.goal}: ${g.detail}`)].join('\n'));
  return parts.join('\n\n');
}

module.exports = { render, evaluateGoals, table };
