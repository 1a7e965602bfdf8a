'use strict';
// Shared fixtures of the binding tests: which build of the addon to load, temporary
// directories that go away after each test, hermetic git repositories and fake gits.
const { execFileSync, spawn, spawnSync } = require('node:child_process');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..', '..');

// The tests load the package as `npm test` builds it. OSTREL_GIT_TEST_ADDON points them at
// another build of the addon instead (a .node file), e.g. a sanitizer build.
const override = process.env.OSTREL_GIT_TEST_ADDON;
const addonFile = override ? path.resolve(override) : path.join(root, 'build', 'ostrel_git.node');
const modulePath = override ? addonFile : root;

// What the platform back end of the addon under test can do ({ backend, deathWithHost,
// descendantListing, exitEvent, kernelFallbacks, threadNames, threadLimit, customSlices }), asked
// of the back end itself: the ostrel_capabilities program of the same build, or of build/ for a
// prebuilt addon, which the source build's back end matches. Tests that need a capability skip
// without it:
//   it('...', needs('deathWithHost'), async () => {...})
function loadCapabilities() {
  return JSON.parse(execFileSync(testBuildFile('ostrel_capabilities'), { encoding: 'utf8' }));
}

// A file the test build makes beside the addon (node/CMakeLists.txt, core/CMakeLists.txt): of
// the same build, or of build/ for a prebuilt addon.
function testBuildFile(name) {
  for (const dir of [path.dirname(addonFile), path.join(root, 'build')]) {
    const file = path.join(dir, name);
    if (fs.existsSync(file)) return file;
  }
  throw new Error(`no ${name} beside ${addonFile} or in build/: build the addon first`);
}

const capabilities = loadCapabilities();

const NEEDS = {
  deathWithHost: 'needs death with the host',
  descendantListing: 'needs a descendant listing',
  exitEvent: 'needs a child exit event',
  kernelFallbacks: 'needs kernel fallbacks',
  threadNames: 'needs thread names',
  threadLimit: 'needs a thread limit',
  customSlices: 'needs custom thread slices',
};

// node:test options that skip, naming the capability, where the back end lacks it.
function needs(capability, options = {}) {
  if (!(capability in NEEDS)) throw new Error(`unknown capability ${capability}`);
  return capabilities[capability] ? options : { ...options, skip: NEEDS[capability] };
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// What the JavaScript host (Node.js, Bun, Deno) gives that some tests rely on, asked of the
// host itself, each at most once: tests that need it skip without it, naming it.
//   it('...', hostNeeds('gc'), async () => {...})
const HOST_NEEDS = {
  gc: ['needs gc()', () => gcFunction() !== null],
  nativeAsyncHooks: ['needs async_hooks events of native resources', () => hostProbe(`
    const seen = [];
    require('node:async_hooks').createHook({ init(id, type) { seen.push(type); } }).enable();
    require('node:fs').stat('/', () => console.log(seen.some((type) => !/^(Immediate|Timeout|PROMISE|TickObject)$/.test(type))));
  `) === 'true'],
  // Four reads of FIFOs without writers hold libuv's four threads; a stat must then wait.
  threadPool: ["needs libuv's thread pool", () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrel-git-probe-'));
    try {
      const fifos = [0, 1, 2, 3].map((i) => path.join(dir, `fifo-${i}`));
      for (const fifo of fifos) execFileSync('mkfifo', [fifo]);
      return hostProbe(`
        const fs = require('node:fs');
        const fifos = ${JSON.stringify(fifos)};
        for (const fifo of fifos) fs.promises.readFile(fifo).catch(() => {});
        setTimeout(() => {
          const timer = setTimeout(() => end('held'), 200);
          fs.stat('/', () => { clearTimeout(timer); end('free'); });
        }, 20);
        // A host that never opened the FIFOs has no reader on them: the writer must not wait.
        function end(answer) {
          console.log(answer);
          for (const fifo of fifos) {
            try { fs.closeSync(fs.openSync(fifo, fs.constants.O_WRONLY | fs.constants.O_NONBLOCK)); } catch {}
          }
          process.exit(0);
        }
      `, { UV_THREADPOOL_SIZE: '4' }) === 'held';
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  }],
  // The host may set up a signal of its own some time after it started (Bun does).
  steadySignals: ['needs a host whose own signal set-up stays as it started', () => !fs.existsSync('/proc/self/status') || hostProbe(`
    const caught = () => require('node:fs').readFileSync('/proc/self/task/' + process.pid + '/status', 'utf8').match(/^SigCgt:.*$/m)[0];
    const before = caught();
    setTimeout(() => console.log(caught() === before), 100);
  `) === 'true'],
  // Deno keeps 2 descriptors of every worker that loaded an addon. Asked with an addon that does
  // nothing: with ours, a leak of its own would skip the tests that look for one.
  workerDescriptors: ['needs a worker that loaded an addon to give back its descriptors when it ends', () => hostProbe(`
    const fs = require('node:fs');
    const { Worker } = require('node:worker_threads');
    const count = () => fs.readdirSync('${descriptorDir}').length;
    const loader = () => new Worker('require(' + JSON.stringify(process.env.EMPTY_ADDON) + ')', { eval: true });
    // What the first worker opens for good is no leak: the second one is counted.
    loader().on('exit', () => {
      const before = count();
      loader().on('exit', () => setTimeout(() => console.log(count() === before), 100));
    });
  `, { EMPTY_ADDON: testBuildFile('ostrel_empty_addon.node') }) === 'true'],
  // A worker that closes its port ends by itself once nothing else keeps it; Deno has no close().
  portClose: ["needs a worker's parentPort.close()", () => hostProbe(`
    const { Worker } = require('node:worker_threads');
    new Worker("console.log(typeof require('node:worker_threads').parentPort.close)", { eval: true });
  `) === 'function'],
  // A command line that names the host itself, as a shell runs it: Deno's own takes no -e.
  evalFlag: ['needs a host that runs the source given with -e', () => {
    const run = spawnSync('sh', ['-c', '"$0" -e "console.log(6 * 7)"', process.execPath], { encoding: 'utf8', timeout: 10000 });
    return (run.stdout ?? '').trim() === '42';
  }],
  // The command's second Ctrl-C relies on it; Deno runs such a listener in the same delivery.
  laterSignalListener: ["needs a signal listener added during that signal's delivery to wait for the next one", () => hostProbe(`
    process.once('SIGUSR2', () => {
      process.once('SIGUSR2', () => console.log('at once'));
      setTimeout(() => console.log('waited'), 100);
    });
    process.kill(process.pid, 'SIGUSR2');
    setTimeout(() => {}, 200);
  `) === 'waited'],
};

// What a fresh host of this runtime prints for `source`, trimmed.
function hostProbe(source, env = {}) {
  const run = spawnSync(process.execPath, ['-e', source], { encoding: 'utf8', timeout: 10000, env: { ...process.env, ...env } });
  return (run.stdout ?? '').trim();
}

const hostHas = {};

// node:test options that skip, naming what the host lacks, where it lacks `what`.
function hostNeeds(what, options = {}) {
  if (!(what in HOST_NEEDS)) throw new Error(`unknown host need ${what}`);
  const [skip, probe] = HOST_NEEDS[what];
  hostHas[what] ??= probe();
  return hostHas[what] ? options : { ...options, skip };
}

// The engine's gc(), reached without --expose-gc on the command line; null where there is none.
let gcFound;
function gcFunction() {
  if (gcFound === undefined) {
    try {
      require('node:v8').setFlagsFromString('--expose-gc');
      const gc = require('node:vm').runInNewContext('gc');
      gcFound = typeof gc === 'function' ? gc : null;
    } catch {
      gcFound = null;
    }
  }
  return gcFound;
}

// A directory under the system's temporary directory, removed when the test ends.
// Removed when the test file's process exits, not after the test: the after hooks that
// kill a test's leftover processes read their pids from files in here, and hooks run in
// the order they were added.
const tempDirs = [];
process.on('exit', () => {
  for (const dir of tempDirs) fs.rmSync(dir, { recursive: true, force: true });
});

function tempDir(_t, prefix = 'ostrel-git-test-') {
  const dir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), prefix)));
  tempDirs.push(dir);
  return dir;
}

// The environment a read gets: only what git needs, no global or system configuration.
function gitEnv(home, extra = {}) {
  return {
    PATH: process.env.PATH,
    HOME: home,
    GIT_CONFIG_NOSYSTEM: '1',
    GIT_AUTHOR_NAME: 'Test',
    GIT_AUTHOR_EMAIL: 'test@example.com',
    GIT_COMMITTER_NAME: 'Test',
    GIT_COMMITTER_EMAIL: 'test@example.com',
    ...extra,
  };
}

function git(cwd, env, ...args) {
  return execFileSync('git', args, { cwd, env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
}

// A repository on branch `main` in `dir`, with `files` committed when given.
function makeRepo(dir, env, files) {
  fs.mkdirSync(dir, { recursive: true });
  git(dir, env, 'init', '-q', '-b', 'main');
  if (files) {
    for (const [name, content] of Object.entries(files)) fs.writeFileSync(path.join(dir, name), content);
    git(dir, env, 'add', '-A');
    git(dir, env, 'commit', '-q', '-m', 'initial');
  }
  return dir;
}

// A repository on branch `main` in `dir` whose only entries are `count` empty untracked
// files: as many paths as a test needs, without a commit.
function untrackedRepo(dir, count) {
  makeRepo(dir, gitEnv(path.dirname(dir)));
  for (let i = 0; i < count; i++) fs.writeFileSync(path.join(dir, `untracked-file-${i}.txt`), '');
  return dir;
}

// Asserts that a host process run by runNode ended by itself, with status 0 and `host: ok`
// printed: a crash shows as its signal, with the host's standard error.
function assertHostOk({ code, signal, stdout, stderr }) {
  assert.equal(signal, null, `killed by ${signal}\n${stderr}`);
  assert.equal(code, 0, stderr);
  assert.match(stdout, /host: ok/);
}

// A directory holding an executable `git` shell script with `body`; reads whose PATH is
// that directory run it. The script finds its own tools through the usual system PATH.
function fakeGit(t, body) {
  const dir = tempDir(t, 'ostrel-git-fake-');
  fs.writeFileSync(path.join(dir, 'git'), `#!/bin/sh\nPATH=/usr/bin:/bin\n${body}\n`, { mode: 0o755 });
  return dir;
}

// A fake git that adds its own pid, a child's and a grandchild's (under a shell) to the file
// `pids`, then waits: three pids per git, for tests of what a host's end leaves running.
function lingeringGit(t, pids) {
  return fakeGit(
    t,
    [
      `echo $$ >> '${pids}'`,
      `sleep 30 & echo $! >> '${pids}'`,
      `sh -c "sleep 30 & echo \\$! >> '${pids}'; wait" &`,
      'exec sleep 30',
    ].join('\n'),
  );
}

// A fake git that writes the environment it was started with, one NUL-terminated pair each, to
// `file` (standard error when none), then runs the shell commands `then`. A shell's own
// variables would drop names such as "7" and add PWD: where /proc shows the shell's first
// environment it is read there (Linux); elsewhere the fake is a Perl script, whose %ENV holds
// every pair but those with an empty name.
function environmentGit(t, { file = null, then = '' } = {}) {
  if (hasProc) return fakeGit(t, `cat /proc/$$/environ ${file ? `> '${file}'` : '>&2'}\n${then}`);
  const dir = tempDir(t, 'ostrel-git-fake-');
  const script = [
    '#!/usr/bin/perl',
    `open(my $out, '>', ${file ? JSON.stringify(file) : "'/dev/stderr'"}) or die;`,
    'print $out map { "$_=$ENV{$_}\\0" } keys %ENV;',
    'close($out);',
    "$ENV{PATH} = '/usr/bin:/bin';",
    `exec('/bin/sh', '-c', ${JSON.stringify(then)}) or die;`,
    '',
  ].join('\n');
  fs.writeFileSync(path.join(dir, 'git'), script, { mode: 0o755 });
  return dir;
}

// Porcelain output of a repository without commits on `main`, as the fakes print it.
const UNBORN_STATUS = "printf '# branch.oid (initial)\\000# branch.head main\\000'";

// Starts the ostrel-git command with `args` under this runtime; `output.stdout` and
// `output.stderr` grow as it writes, `exited` gives { code, signal }.
function startCommand(args, env, { cwd } = {}) {
  const child = spawn(process.execPath, [path.join(root, 'bin', 'ostrel-git.js'), ...args], { cwd, env, stdio: ['ignore', 'pipe', 'pipe'] });
  const output = { stdout: '', stderr: '' };
  child.stdout.on('data', (chunk) => (output.stdout += chunk));
  child.stderr.on('data', (chunk) => (output.stderr += chunk));
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  return { child, output, exited };
}

// Runs `file` with `args` and gives its exit status and output; killed after `timeout` ms.
// `spawnOptions` may add e.g. uid, gid and cwd.
function runCommand(file, args, { env = process.env, timeout = 60000, spawnOptions = {} } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(file, args, { env, stdio: ['ignore', 'pipe', 'pipe'], ...spawnOptions });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (chunk) => (stdout += chunk));
    child.stderr.on('data', (chunk) => (stderr += chunk));
    const timer = setTimeout(() => child.kill('SIGKILL'), timeout);
    child.on('error', reject);
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, stdout, stderr });
    });
  });
}

// Runs `source` in a fresh node process (CommonJS, eval) and gives its exit status and output.
function runNode(source, { env = {}, ...options } = {}) {
  return runCommand(process.execPath, ['-e', source], {
    ...options,
    env: { ...process.env, OSTREL_GIT_MODULE: modulePath, ...env },
  });
}

// Runs a Node.js process that starts `reads` reads of `dir` with the fake git in `bin`, and
// calls process.exit() once the file `pids` (to which each process the fake starts adds its
// pid) has `count` lines. Gives its exit code and standard error.
function exitWithReadsRunning({ dir, bin, pids, reads, count }) {
  const source = `
    const fs = require('node:fs');
    const { readWorktreeState } = require(process.env.OSTREL_GIT_MODULE);
    for (let i = 0; i < ${reads}; i++) readWorktreeState(${JSON.stringify(dir)}, { PATH: ${JSON.stringify(bin)} });
    setInterval(() => {
      if (fs.existsSync(${JSON.stringify(pids)}) && fs.readFileSync(${JSON.stringify(pids)}, 'utf8').split('\\n').length > ${count}) process.exit(0);
    }, 10);
  `;
  return runNode(source);
}

// Processes as the system shows them: /proc where there is one (Linux), else ps, which every
// POSIX system has (macOS). Each entry is { pid, ppid, state, comm }, zombies included; state
// is the one-letter code both give ("Z" for a zombie, "R", "S", ...).
const hasProc = fs.existsSync('/proc/self/stat');

function procEntry(pid) {
  let stat;
  try {
    stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  } catch {
    return undefined; // gone, or gone while we looked
  }
  const close = stat.lastIndexOf(')');
  const [state, ppid] = stat.slice(close + 2).split(' ');
  return { pid: Number(pid), ppid: Number(ppid), state, comm: stat.slice(stat.indexOf('(') + 1, close) };
}

// `ps -o pid=,ppid=,stat=,comm=` lines, without the ps process itself (a child of this one);
// ps exits 1 when -p names no process.
function psEntries(selection) {
  const ps = spawnSync('ps', [...selection, '-o', 'pid=,ppid=,stat=,comm='], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
  if (ps.error) throw ps.error;
  if (ps.status !== 0 && ps.status !== 1) throw new Error(`ps exited with ${ps.status ?? ps.signal}`);
  return ps.stdout
    .split('\n')
    .map((line) => line.trim().match(/^(\d+)\s+(\d+)\s+(\S+)\s*(.*)$/))
    .filter(Boolean)
    .map(([, pid, ppid, stat, comm]) => ({ pid: Number(pid), ppid: Number(ppid), state: stat[0], comm: path.basename(comm) }))
    .filter((entry) => entry.pid !== ps.pid);
}

function processEntry(pid) {
  return hasProc ? procEntry(pid) : psEntries(['-p', String(pid)])[0];
}

function processTable() {
  if (!hasProc) return psEntries(['-A']);
  return fs.readdirSync('/proc').filter((entry) => /^\d+$/.test(entry)).map(procEntry).filter(Boolean);
}

// Whether `pid` names a live process or a zombie; false once it has been reaped.
function processExists(pid) {
  return processEntry(pid) !== undefined;
}

// The one-letter state of `pid` ("Z" for a zombie), or undefined once it is gone.
function processState(pid) {
  return processEntry(pid)?.state;
}

// Gone, or a zombie whose new parent has not reaped it yet.
function processDead(pid) {
  return ['Z', 'X', undefined].includes(processState(pid));
}

// One line on `pid` for a failure message.
function describeProcess(pid) {
  const entry = processEntry(pid);
  return entry ? `${pid}: ${JSON.stringify(entry)}` : `${pid}: gone`;
}

async function waitFor(predicate, { timeout = 10000, interval = 20 } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    if (predicate()) return true;
    if (Date.now() > end) return false;
    await sleep(interval);
  }
}

// Kills, when the test ends, every process whose pid `listPids` then gives: fake gits a
// failing test may leave running.
function killAfter(t, listPids) {
  t.after(() => {
    for (const pid of listPids()) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {}
    }
  });
}

function readLines(file) {
  try {
    return fs.readFileSync(file, 'utf8').split('\n').filter(Boolean);
  } catch {
    return [];
  }
}

// The children of process `pid`: { pid, state, comm } each, zombies included. Worker threads
// share their process's pid, so their children are listed too.
function childrenOf(pid = process.pid) {
  return processTable()
    .filter((entry) => entry.ppid === pid)
    .map(({ pid: child, state, comm }) => ({ pid: child, state, comm }));
}

// This process's open descriptors are the entries of /proc/self/fd on Linux, of /dev/fd on
// macOS and the BSDs; each listing counts the one it opens itself.
const descriptorDir = fs.existsSync('/proc/self/fd') ? '/proc/self/fd' : '/dev/fd';

function openDescriptorCount() {
  return fs.readdirSync(descriptorDir).length;
}

// How many threads of this process carry `name`, or null where the system lists no thread
// names to another thread (macOS: a thread's name can be read by that thread only).
const threadNamesListed = fs.existsSync('/proc/self/task');

function threadsNamed(name) {
  return threadNamesListed ? threadIdsNamed(name).length : null;
}

// The ids of this process's threads named `name` (where threadsNamed counts them).
function threadIdsNamed(name) {
  return fs.readdirSync('/proc/self/task').filter((tid) => {
    try {
      return fs.readFileSync(`/proc/self/task/${tid}/comm`, 'utf8').trim() === name;
    } catch {
      return false; // the thread ended while we looked
    }
  });
}

// The count threadsNamed gives for `count` threads: null where names are not listed.
const threadCount = (count) => (threadNamesListed ? count : null);

// A full garbage collection (hostNeeds('gc')).
function collectGarbage() {
  gcFunction()();
}

// Resident memory in bytes after a full garbage collection (hostNeeds('gc')), without --expose-gc on the
// command line.
function rssAfterGc() {
  const gc = gcFunction();
  for (let i = 0; i < 3; i++) gc();
  return process.memoryUsage.rss();
}

// Whether a sanitizer's runtime is loaded here: its allocator holds on to freed memory. Where
// there is no /proc, the variable that preloads it tells.
function underSanitizer() {
  const loaded = fs.existsSync('/proc/self/maps')
    ? fs.readFileSync('/proc/self/maps', 'utf8')
    : (process.env.DYLD_INSERT_LIBRARIES ?? '');
  return /\/lib(clang_rt\.)?[atm]san[-._]/.test(loaded);
}

// A log that fake gits append "+" to when they begin and "-" to before they end. Single
// short appends are atomic, so the log's order is one in which the runs really began and
// ended, and the most runs open at any line is a lower bound of those alive together.
function spanLog(t) {
  const file = path.join(tempDir(t, 'ostrel-git-log-'), 'spans');
  return {
    file,
    begin: `echo + >> '${file}'`,
    end: `echo - >> '${file}'`,
    lines: () => readLines(file),
    mostAtOnce() {
      let open = 0;
      let most = 0;
      for (const line of readLines(file)) {
        open += line === '+' ? 1 : -1;
        most = Math.max(most, open);
      }
      return most;
    },
  };
}

// Like runNode, under another user and group (the caller must be root), from /, which any
// user may enter.
function runNodeAs({ uid, gid }, source, options = {}) {
  return runNode(source, { ...options, spawnOptions: { uid, gid, cwd: '/' } });
}

// Whether a user who is neither `file`'s owner nor in its group may open it (read it, or run it
// with `execute`): every directory above it must be searchable for others.
function reachableByOthers(file, { execute = false } = {}) {
  const parts = fs.realpathSync(file).split(path.sep);
  for (let i = 1; i < parts.length; i++) {
    const dir = parts.slice(0, i).join(path.sep) || path.sep;
    if ((fs.statSync(dir).mode & 0o001) === 0) return false;
  }
  return (fs.statSync(file).mode & (execute ? 0o001 : 0o004)) !== 0;
}

// The module as the tests load it, copied to a temporary directory that every user may
// enter, for tests that run node under other user ids: those cannot reach a checkout under a
// private home (a 0700 /root, say). Gives { moduleFile, addonFile } of the copy (the same
// file when OSTREL_GIT_TEST_ADDON names a bare addon), or { skip } with the reason no
// other user could run it. Made once per test file, removed when its process exits.
let copyForOthers;
function moduleForOtherUsers() {
  copyForOthers ??= copyModuleForOthers();
  return copyForOthers;
}

function copyModuleForOthers() {
  if (!reachableByOthers(process.execPath, { execute: true })) {
    return { skip: `other users cannot run ${process.execPath}` };
  }
  const dir = tempDir(null, 'ostrel-git-shared-');
  fs.chmodSync(dir, 0o755);
  // Modes set outright: the checkout's may be private too, and so may the umask.
  const copy = (from, ...names) => {
    let at = dir;
    for (const name of names.slice(0, -1)) {
      at = path.join(at, name);
      fs.mkdirSync(at, { recursive: true });
      fs.chmodSync(at, 0o755);
    }
    const file = path.join(at, names.at(-1));
    fs.copyFileSync(from, file);
    fs.chmodSync(file, 0o644);
    return file;
  };
  let copied;
  if (override) {
    const file = copy(addonFile, path.basename(addonFile));
    copied = { moduleFile: file, addonFile: file };
  } else {
    copy(path.join(root, 'lib', 'load_addon.js'), 'lib', 'load_addon.js');
    copied = {
      moduleFile: copy(path.join(root, 'index.js'), 'index.js'),
      addonFile: copy(addonFile, 'build', 'ostrel_git.node'),
    };
  }
  if (!reachableByOthers(copied.moduleFile) || !reachableByOthers(copied.addonFile)) {
    return { skip: `other users cannot reach ${dir} (the temporary directory is private)` };
  }
  return copied;
}

module.exports = {
  capabilities,
  needs,
  hostNeeds,
  killAfter,
  root,
  addonFile,
  modulePath,
  sleep,
  tempDir,
  gitEnv,
  git,
  makeRepo,
  untrackedRepo,
  assertHostOk,
  fakeGit,
  lingeringGit,
  environmentGit,
  UNBORN_STATUS,
  runCommand,
  startCommand,
  runNode,
  exitWithReadsRunning,
  processExists,
  processState,
  processDead,
  describeProcess,
  hasProc,
  waitFor,
  readLines,
  childrenOf,
  openDescriptorCount,
  threadsNamed,
  threadIdsNamed,
  threadCount,
  collectGarbage,
  rssAfterGc,
  underSanitizer,
  spanLog,
  runNodeAs,
  moduleForOtherUsers,
};
