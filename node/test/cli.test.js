'use strict';
// The ostrel-git command: its pure pieces directly, and the command end to end as a child
// process against real repositories made in a temporary directory.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFile, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { parseArgs, USAGE } = require('../../lib/cli/args.js');
const { formatListing, formatJsonLine, useColor } = require('../../lib/cli/format.js');
const { printable, printableBytes } = require('../../lib/cli/escape.js');
const { boundResult, STDERR_KEPT, MESSAGE_KEPT } = require('../../lib/cli/bound.js');
const { findWorktrees } = require('../../lib/cli/walk.js');
const { parsePseudoMounts, readPseudoMounts } = require('../../lib/cli/mounts.js');
const { dropRepeats } = require('../../lib/cli/identity.js');
const { createProgress } = require('../../lib/cli/progress.js');
const { run } = require('../../lib/cli/main.js');
const { fakeGit } = require('./fixtures.js');

const BIN = path.join(__dirname, '..', '..', 'bin', 'ostrel-git.js');
const ESCAPE = '\u001b[';

// Collects what is written, like a stream that may or may not be a terminal.
function sink(isTTY = false) {
  const stream = { isTTY, columns: 80, text: '', write: (chunk) => ((stream.text += chunk), true) };
  return stream;
}

const lines = (text) => text.split('\n').filter(Boolean);
const state = (fields) => ({ dirtyCount: 0, statusFingerprint: 'f'.repeat(64), paths: [], ...fields });

describe('argument parsing', () => {
  const cases = [
    { name: 'no argument reads the current directory', argv: [], dirs: ['.'] },
    { name: 'directories keep their order', argv: ['b', 'a', 'b'], dirs: ['b', 'a', 'b'] },
    { name: 'flags mix with directories', argv: ['--json', 'a', '--paths'], dirs: ['a'], json: true, paths: true },
    { name: '-- ends the options', argv: ['--', '--json', '-x'], dirs: ['--json', '-x'] },
    { name: '--find takes the next argument', argv: ['--find', '--json'], roots: ['--json'], dirs: [] },
    { name: '--find=ROOT and repeated --find', argv: ['--find=a', '--find', 'b'], roots: ['a', 'b'], dirs: [] },
    { name: '--help wins over errors after it', argv: ['--help', '--bogus'], help: true },
    { name: '-h is --help', argv: ['-h'], help: true },
    { name: '--version wins over errors after it', argv: ['--version', ''], version: true },
    { name: '--verbose', argv: ['--verbose', '--find', 'r'], verbose: true, roots: ['r'], dirs: [] },
    { name: '--watch', argv: ['--watch', 'a'], watch: true, dirs: ['a'] },
  ];
  for (const { name, argv, ...expected } of cases) {
    it(name, () => {
      const { options, usageError } = parseArgs(argv);
      assert.equal(usageError, undefined);
      for (const [key, value] of Object.entries(expected)) assert.deepEqual(options[key], value, key);
    });
  }

  const errors = [
    { argv: ['--bogus'], message: /unknown option --bogus/ },
    { argv: ['-j'], message: /unknown option -j/ },
    { argv: ['--find'], message: /--find needs a ROOT/ },
    { argv: ['--find='], message: /^empty ROOT given to --find$/ },
    { argv: ['--find', ''], message: /^empty ROOT given to --find$/ },
    { argv: ['a', ''], message: /^empty DIR argument/ },
    { argv: ['--', ''], message: /^empty DIR argument/ },
    { argv: ['--find', 'r', 'dir'], message: /cannot be combined/ },
  ];
  for (const { argv, message } of errors) {
    it(`rejects ${JSON.stringify(argv)}`, () => assert.match(parseArgs(argv).usageError, message));
  }

  it('the usage names every form the parser accepts, and no other option', () => {
    const forms = [
      ['--find ROOT', ['--find', 'r']],
      ['--find=ROOT', ['--find=r']],
      ['--paths', ['--paths']],
      ['--json', ['--json']],
      ['--verbose', ['--verbose']],
      ['--watch', ['--watch']],
      ['--version', ['--version']],
      ['-h', ['-h']],
      ['--help', ['--help']],
      ['--  ', ['--', 'd']],
    ];
    for (const [text, argv] of forms) {
      assert.equal(parseArgs(argv).usageError, undefined, text);
      assert.ok(USAGE.includes(text), `usage mentions ${text}`);
    }
    const documented = new Set(forms.map(([text]) => text.split(/[ =]/)[0]));
    for (const option of USAGE.match(/(?<![\w-])--?[a-z][a-z-]*/g)) {
      assert.ok(documented.has(option), `${option} in the usage is accepted`);
    }
  });
});

describe('formatting', () => {
  // Undoes printable(): every escape it writes, and nothing else, starts with a backslash.
  const unescape = (shown) =>
    shown.replace(/\\(?:x([0-9a-f]{2})|u([0-9a-f]{4})|(.))/g, (_, hex, unicode, c) =>
      hex || unicode ? String.fromCharCode(parseInt(hex || unicode, 16)) : { n: '\n', t: '\t', r: '\r', '\\': '\\' }[c],
    );

  it('escapes control characters and backslashes so that one entry stays one line, reversibly', () => {
    const cases = [
      ['plain name/é', 'plain name/é'],
      ['a\nb\tc\rd', 'a\\nb\\tc\\rd'],
      ['\u001b[31mred', '\\x1b[31mred'],
      ['\u0000\u007f\u009b', '\\x00\\x7f\\u009b'],
      // A backslash and n is not a line feed, as in git's quoting.
      ['n\\nl', 'n\\\\nl'],
      ['n\nl', 'n\\nl'],
      ['\\x1b', '\\\\x1b'],
      ['C:\\dir\\', 'C:\\\\dir\\\\'],
    ];
    for (const [input, shown] of cases) {
      assert.equal(printable(input), shown, JSON.stringify(input));
      assert.ok(!printable(input).includes('\n'));
      assert.equal(unescape(printable(input)), input);
    }
  });

  it('shows the bytes of a name that are not UTF-8 as \\xHH, and the rest as text', () => {
    const cases = [
      [[0x61, 0x62], 'ab'],
      [[0x62, 0x61, 0x64, 0xff], 'bad\\xff'],
      // A truncated sequence, a lone continuation byte, an overlong encoding of "/".
      [[0xe2, 0x82, 0x61, 0x80, 0xc0, 0xaf], '\\xe2\\x82a\\x80\\xc0\\xaf'],
      [[0xc3, 0xa9, 0xf0, 0x9f, 0x98, 0x80], 'é😀'],
      [[0x5c, 0x0a, 0xfe], '\\\\\\n\\xfe'],
    ];
    for (const [bytes, shown] of cases) assert.equal(printableBytes(Buffer.from(bytes)), shown, bytes.join());
  });

  it('aligns the columns of successful reads and shows absent head and branch', () => {
    const text = formatListing([
      { directory: 'a', result: { state: state({ head: 'abcdef0123456789', branch: 'main', dirtyCount: 3 }) } },
      { directory: 'b', result: { state: state({ head: '0123456abcdef' }) } },
      { directory: 'c', result: { state: state({ branch: 'topic/long-name', dirtyCount: 12 }) } },
    ]);
    assert.equal(
      text,
      'main             abcdef0    3  a\n' +
        '(detached)       0123456    0  b\n' +
        'topic/long-name  (unborn)  12  c\n',
    );
  });

  it('prints a failed read with its kind and message, and paths only when asked', () => {
    const rows = [
      { directory: 'gone', result: { error: { kind: 'missing_worktree', message: 'no such: gone', stderr: '' } } },
      { directory: 'ok', result: { state: state({ branch: 'b\nx', head: 'a'.repeat(40), dirtyCount: 2, paths: ['x', 'y\u001b'] }) } },
    ];
    assert.equal(formatListing(rows), 'gone: missing_worktree: no such: gone\nb\\nx  aaaaaaa  2  ok\n');
    assert.equal(
      formatListing(rows, { paths: true }),
      'gone: missing_worktree: no such: gone\nb\\nx  aaaaaaa  2  ok\n    x\n    y\\x1b\n',
    );
  });

  it('colours only when asked, without shifting the columns', () => {
    const rows = [
      { directory: 'a', result: { state: state({ branch: 'main', head: 'a'.repeat(40), dirtyCount: 1 }) } },
      { directory: 'b', result: { error: { kind: 'failed', message: 'm', stderr: 'm' } } },
    ];
    const plain = formatListing(rows);
    const coloured = formatListing(rows, { color: true });
    assert.ok(!plain.includes(ESCAPE));
    assert.ok(coloured.includes(ESCAPE));
    assert.equal(coloured.replace(/\u001b\[\d+m/g, ''), plain);
  });

  it('puts the directory in front of the result object, unchanged', () => {
    const result = { error: { kind: 'failed', message: 'm', stderr: 'e\n', exitCode: 128 } };
    const line = formatJsonLine('d\n', result);
    assert.ok(line.endsWith('}\n') && !line.slice(0, -1).includes('\n'));
    const parsed = JSON.parse(line);
    assert.deepEqual(Object.keys(parsed), ['directory', 'error']);
    assert.deepEqual(parsed, { directory: 'd\n', ...result });
  });

  it('decides on colour from the terminal and NO_COLOR', () => {
    const cases = [
      { isTTY: true, env: {}, color: true },
      { isTTY: true, env: { NO_COLOR: '' }, color: true },
      { isTTY: true, env: { NO_COLOR: '1' }, color: false },
      { isTTY: true, env: { NO_COLOR: '0' }, color: false },
      { isTTY: false, env: {}, color: false },
      { isTTY: undefined, env: {}, color: false },
    ];
    for (const { isTTY, env, color } of cases) assert.equal(useColor({ isTTY }, env), color, JSON.stringify({ isTTY, env }));
  });
});

describe('long texts of a failed read', () => {
  const failed = (message, stderr) => ({ error: { kind: 'failed', message, stderr, exitCode: 1 } });

  it('keeps short results as they are', () => {
    for (const result of [{ state: state({}) }, failed('m', 'm\n'), failed('x'.repeat(MESSAGE_KEPT), 'y'.repeat(STDERR_KEPT))]) {
      assert.equal(boundResult(result), result);
    }
  });

  it('keeps the start of the message and the end of stderr, and says how much each lost', () => {
    const message = `${'m'.repeat(MESSAGE_KEPT)}tail`;
    const stderr = `head${'s'.repeat(STDERR_KEPT - 4)}last`;
    const { error } = boundResult(failed(message, stderr));
    assert.deepEqual(Object.keys(error), ['kind', 'message', 'messageCut', 'stderr', 'stderrCut', 'exitCode']);
    assert.deepEqual(error, {
      kind: 'failed',
      message: 'm'.repeat(MESSAGE_KEPT),
      messageCut: 4,
      stderr: `${'s'.repeat(STDERR_KEPT - 4)}last`,
      stderrCut: 4,
      exitCode: 1,
    });
  });

  it('never cuts a character in two', () => {
    const pair = '\u{1f600}';
    const { error } = boundResult(failed(`${'m'.repeat(MESSAGE_KEPT - 1)}${pair}`, `${pair}${'s'.repeat(STDERR_KEPT - 1)}`));
    assert.equal(error.message, 'm'.repeat(MESSAGE_KEPT - 1));
    assert.equal(error.messageCut, 2);
    assert.equal(error.stderr, 's'.repeat(STDERR_KEPT - 1));
    assert.equal(error.stderrCut, 2);
  });

  it('the listing says how much of a long message it left out', () => {
    const text = formatListing([{ directory: 'd', result: failed(`${'m'.repeat(MESSAGE_KEPT)}${'n'.repeat(10)}`, '') }]);
    assert.equal(text, `d: failed: ${'m'.repeat(MESSAGE_KEPT)}... (10 more characters)\n`);
  });

  // A hook's noise on every read: each line must still come out, in order, and small.
  const noisy = 'x'.repeat(4 * 1024 * 1024);
  const reads = {
    loud: () => failed(noisy, noisy),
    odd: () => ({ state: state({ dirtyCount: 10n }) }),
    ok: () => ({ state: state({ branch: 'main' }) }),
  };
  for (const json of [false, true]) {
    it(`${json ? '--json' : 'the listing'} prints every directory's line however long the texts`, async () => {
      const stdout = sink();
      const stderr = sink();
      const argv = [...(json ? ['--json', 'odd'] : []), 'loud', 'ok'];
      const status = await run({ argv, env: {}, stdout, stderr, readWorktreeState: async (directory) => reads[directory]() });
      assert.equal(status, 1);
      assert.ok(stdout.text.length < STDERR_KEPT + 2 * MESSAGE_KEPT, `${stdout.text.length} characters printed`);
      if (json) {
        const [loud, ok] = lines(stdout.text).map((line) => JSON.parse(line));
        assert.deepEqual([loud.directory, loud.error.stderr.length, loud.error.stderrCut], ['loud', STDERR_KEPT, noisy.length - STDERR_KEPT]);
        assert.deepEqual([loud.error.message.length, loud.error.messageCut], [MESSAGE_KEPT, noisy.length - MESSAGE_KEPT]);
        assert.equal(ok.directory, 'ok');
        assert.match(stderr.text, /^ostrel-git: odd: cannot print the result: .*BigInt/);
      } else {
        assert.deepEqual(lines(stdout.text).map((line) => line.split(':')[0].split(/ +/).at(-1)), ['loud', 'ok']);
        assert.equal(stderr.text, '');
      }
    });
  }
});

describe('walk', () => {
  // A directory tree as nested objects: an object is a directory, a string a file.
  function fakeReaddir(tree, failing = new Set()) {
    return async (directory, options) => {
      assert.deepEqual(options, { withFileTypes: true, encoding: 'buffer' });
      if (failing.has(directory)) throw Object.assign(new Error('EACCES: permission denied'), { code: 'EACCES' });
      let node = tree;
      for (const part of path.relative('root', directory).split(path.sep).filter(Boolean)) node = node[part];
      // A name written with \\xHH escapes stands for those bytes, the others for their UTF-8.
      const bytes = (name) =>
        name.includes('\\x')
          ? Buffer.from(name.replace(/\\x([0-9a-f]{2})/g, (_, hex) => String.fromCharCode(parseInt(hex, 16))), 'latin1')
          : Buffer.from(name);
      return Object.entries(node).map(([name, child]) => ({ name: bytes(name), isDirectory: () => typeof child === 'object' }));
    };
  }
  const tree = {
    z: { '.git': 'gitdir: elsewhere' },
    a: { '.git': {}, secret: { deep: { '.git': {} } }, inner: { '.git': {} } },
    'a-b': { '.git': {} },
  };

  it('skips directories it cannot read, names them and goes on', async () => {
    const found = await findWorktrees('root', {
      readdir: fakeReaddir(tree, new Set(['root/a/secret', 'root/a-b'])),
      pseudoMounts: new Map(),
    });
    assert.deepEqual(found, {
      worktrees: ['root/a', 'root/a/inner', 'root/z'],
      unreadable: [
        { directory: 'root/a/secret', reason: 'EACCES: permission denied' },
        { directory: 'root/a-b', reason: 'EACCES: permission denied' },
      ],
      pseudo: [],
      undecodable: [],
    });
  });

  it('does not enter a directory whose name is not UTF-8, and names it as bytes', async () => {
    const found = await findWorktrees('root', {
      readdir: fakeReaddir({ café: { '.git': {} }, 'bad\\xff': { '.git': {} }, a: { '\\xfe': { '.git': {} } } }),
      pseudoMounts: new Map(),
    });
    assert.deepEqual(found.worktrees, ['root/café']);
    assert.deepEqual(
      found.undecodable.map(({ parent, name }) => [parent, [...name]]),
      [['root', [0x62, 0x61, 0x64, 0xff]], ['root/a', [0xfe]]],
    );
  });

  it('does not enter the mount point of a pseudo file system, found by its real path', async () => {
    const requested = [];
    const readdir = fakeReaddir(tree);
    const found = await findWorktrees('root', {
      readdir: (directory, options) => (requested.push(directory), readdir(directory, options)),
      realpath: async (directory) => path.join('/real', directory),
      pseudoMounts: new Map([['/real/root/a', 'proc'], ['/real/root/z/elsewhere', 'sysfs'], ['/root/a-b', 'sysfs']]),
    });
    assert.deepEqual(found.worktrees, ['root/a-b', 'root/z']);
    assert.deepEqual(found.pseudo, [{ directory: 'root/a', type: 'proc' }]);
    assert.ok(!requested.some((directory) => directory.startsWith('root/a/')), requested.join());
  });

  it('leaves /proc and /sys of this machine unread when walking /', async () => {
    const mounts = readPseudoMounts();
    if (!mounts.has('/proc')) return;
    const requested = [];
    // Only / itself is read; every directory the walk would enter is recorded, not read.
    const readdir = async (directory, options) => {
      if (directory !== '/') return requested.push(directory), [];
      return fs.promises.readdir(directory, options);
    };
    const found = await findWorktrees('/', { readdir });
    assert.ok(!requested.includes('/proc'));
    assert.ok(found.pseudo.some(({ directory, type }) => directory === '/proc' && type === 'proc'));
    if (mounts.has('/sys')) assert.ok(!requested.includes('/sys'));
    assert.ok(requested.includes('/usr'), 'ordinary directories are entered');
  });

  it('rejects when the root itself cannot be read', async () => {
    await assert.rejects(findWorktrees('root', { readdir: fakeReaddir(tree, new Set(['root'])) }), /EACCES/);
  });

  it('reports progress as it goes', async () => {
    const seen = [];
    await findWorktrees('root', { readdir: fakeReaddir(tree), onProgress: (counts) => seen.push(counts) });
    assert.deepEqual(seen.at(-1), { directories: 7, worktrees: 5 });
  });
});

describe('pseudo file systems', () => {
  it('takes the top mount of each point from mountinfo, unescaping its path', () => {
    const mountinfo = [
      '22 1 0:21 / /proc rw,nosuid shared:5 - proc proc rw',
      '23 1 0:22 / /sys rw,nosuid shared:6 master:1 - sysfs sysfs rw',
      '24 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw',
      '25 23 0:23 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw',
      // No optional fields; a path with a space and a backslash.
      '26 24 0:24 / /mnt/a\\040b\\134c rw - autofs systemd-1 rw',
      // An automount with the real file system mounted on top of it, and back.
      '27 24 0:25 / /home rw - autofs auto.home rw',
      '28 27 0:26 / /home rw - nfs4 server:/home rw',
      '29 24 0:27 / /net rw - nfs4 server:/net rw',
      '30 29 0:28 / /net rw - autofs auto.net rw',
      '31 24 0:29 / /run rw - tmpfs tmpfs rw',
      'garbage',
      '',
    ].join('\n');
    assert.deepEqual(
      [...parsePseudoMounts(mountinfo)].sort(),
      [
        ['/mnt/a b\\c', 'autofs'],
        ['/net', 'autofs'],
        ['/proc', 'proc'],
        ['/sys', 'sysfs'],
        ['/sys/fs/cgroup', 'cgroup2'],
      ],
    );
  });

  it('knows none where there is no mountinfo', () => {
    assert.equal(readPseudoMounts('/nonexistent/mountinfo').size, 0);
  });
});

describe('repeated directories', () => {
  it('keeps the first of each directory, however spelled or reached', async (t) => {
    const temp = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'ostrel-cli-ids-')));
    t.after(() => fs.rmSync(temp, { recursive: true, force: true }));
    fs.mkdirSync(path.join(temp, 'a', 'sub'), { recursive: true });
    fs.mkdirSync(path.join(temp, 'b'));
    fs.symlinkSync(path.join(temp, 'a'), path.join(temp, 'link'));
    const at = (relative) => path.join(temp, relative);
    const directories = [
      at('a'), at('b'), `${at('a')}/`, at('a/sub/..'), at('link'), `${temp}//a`, at('a/sub'),
      at('gone'), at('gone'), at('x/../gone'), at('other-gone'),
    ];
    const { unique, repeats } = await dropRepeats(directories);
    assert.deepEqual(unique, [at('a'), at('b'), at('a/sub'), at('gone'), at('other-gone')]);
    assert.deepEqual(
      repeats.map(({ directory, first }) => [directory, first]),
      [
        [`${at('a')}/`, at('a')],
        [at('a/sub/..'), at('a')],
        [at('link'), at('a')],
        [`${temp}//a`, at('a')],
        [at('gone'), at('gone')],
        [at('x/../gone'), at('gone')],
      ],
    );
  });
});

describe('progress line', () => {
  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  it('draws the latest text on one line after the delay and clears it at the end', async () => {
    const stream = sink(true);
    const progress = createProgress(stream, { delayMs: 10, intervalMs: 5 });
    progress.update('first');
    progress.update('second');
    await pause(40);
    progress.done();
    progress.done();
    assert.equal(stream.text, '\r\u001b[Ksecond\r\u001b[K');
  });

  it('writes nothing when the work ends before the delay or the stream is no terminal', async () => {
    for (const [stream, delayMs] of [[sink(true), 1000], [sink(false), 0]]) {
      const progress = createProgress(stream, { delayMs, intervalMs: 5 });
      progress.update('text');
      await pause(20);
      progress.done();
      assert.equal(stream.text, '');
    }
  });

  it('cuts the line to the terminal width so that it never wraps', async () => {
    const stream = { ...sink(true), columns: 10 };
    stream.write = (chunk) => ((stream.text += chunk), true);
    const progress = createProgress(stream, { delayMs: 0, intervalMs: 5 });
    progress.update('x'.repeat(50));
    await pause(20);
    progress.done();
    assert.equal(stream.text, `\r\u001b[K${'x'.repeat(9)}\r\u001b[K`);
  });
});

describe('command', () => {
  let temp;
  let env;
  const at = (...parts) => path.join(temp, ...parts);

  function git(cwd, ...args) {
    return execFileSync('git', args, { cwd, env, encoding: 'utf8' }).trim();
  }
  function repository(directory, { branch = 'main', commit = true } = {}) {
    fs.mkdirSync(directory, { recursive: true });
    git(directory, 'init', '-q', '-b', branch);
    if (commit) {
      fs.writeFileSync(path.join(directory, 'tracked.txt'), 'one\n');
      git(directory, 'add', 'tracked.txt');
      git(directory, 'commit', '-q', '-m', 'first');
    }
    return directory;
  }
  function cli(args, { cwd = temp, environment = env } = {}) {
    return new Promise((resolve) => {
      execFile(process.execPath, [BIN, ...args], { cwd, env: environment, encoding: 'utf8' }, (error, stdout, stderr) =>
        resolve({ status: error ? error.code : 0, stdout, stderr }),
      );
    });
  }
  const shortHead = (directory) => git(directory, 'rev-parse', 'HEAD').slice(0, 7);

  before(() => {
    temp = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'ostrel-cli-')));
    fs.mkdirSync(at('home'));
    env = {
      PATH: process.env.PATH,
      HOME: at('home'),
      GIT_CONFIG_NOSYSTEM: '1',
      GIT_AUTHOR_NAME: 't',
      GIT_AUTHOR_EMAIL: 't@t',
      GIT_COMMITTER_NAME: 't',
      GIT_COMMITTER_EMAIL: 't@t',
      // Under scripts/sanitize.sh the command runs with the same sanitizer runtime and options.
      ...Object.fromEntries(
        ['NODE_OPTIONS', 'LD_PRELOAD', 'ASAN_OPTIONS', 'LSAN_OPTIONS', 'UBSAN_OPTIONS']
          .filter((name) => process.env[name] !== undefined)
          .map((name) => [name, process.env[name]]),
      ),
    };
    repository(at('clean'));
    repository(at('dirty'));
    fs.writeFileSync(at('dirty', 'tracked.txt'), 'two\n');
    fs.writeFileSync(at('dirty', 'new file.txt'), 'new\n');
    repository(at('detached'));
    git(at('detached'), 'checkout', '-q', '--detach');
    repository(at('unborn'), { branch: 'trunk', commit: false });
    fs.mkdirSync(at('plain'));

    // The tree for --find: nested repositories, a linked worktree (a .git file), a repository
    // inside node_modules, a symbolic link to a repository and a decoy inside .git.
    repository(at('tree', 'a'));
    repository(at('tree', 'a', 'nested'));
    repository(at('tree', 'b', 'c'));
    repository(at('tree', 'node_modules', 'pkg'));
    repository(at('tree', 'b', 'node_modules', 'dep'));
    git(at('tree', 'a'), 'worktree', 'add', '-q', '-b', 'side', at('tree', 'wt'));
    fs.mkdirSync(at('tree', 'a', '.git', 'decoy', '.git'), { recursive: true });
    fs.symlinkSync(at('tree', 'b', 'c'), at('tree', 'link'));
  });
  after(() => fs.rmSync(temp, { recursive: true, force: true }));

  it('lists branch, short head, dirty count and directory in argument order', async () => {
    const { status, stdout, stderr } = await cli(['dirty', 'detached', 'clean', 'unborn']);
    assert.equal(stderr, '');
    assert.equal(status, 0);
    assert.deepEqual(
      lines(stdout).map((line) => line.split(/ {2,}/)),
      [
        ['main', shortHead(at('dirty')), '2', 'dirty'],
        ['(detached)', shortHead(at('detached')), '0', 'detached'],
        ['main', shortHead(at('clean')), '0', 'clean'],
        ['trunk', '(unborn)', '0', 'unborn'],
      ],
    );
    assert.ok(!stdout.includes(ESCAPE), 'no colour when stdout is not a terminal');
  });

  it('reads the current directory by default', async () => {
    const { status, stdout } = await cli([], { cwd: at('clean') });
    assert.equal(status, 0);
    assert.deepEqual(lines(stdout), [`main  ${shortHead(at('clean'))}  0  .`]);
  });

  it('lists the paths indented with --paths', async () => {
    const { status, stdout } = await cli(['--paths', 'dirty', 'clean']);
    assert.equal(status, 0);
    const [first, ...rest] = lines(stdout);
    assert.match(first, /^main {2}[0-9a-f]{7} {2}2 {2}dirty$/);
    assert.deepEqual(rest.slice(0, 2).sort(), ['    new file.txt', '    tracked.txt']);
    assert.match(rest[2], /^main {2}[0-9a-f]{7} {2}0 {2}clean$/);
    assert.equal(rest.length, 3);
  });

  it('prints failed reads with kind and message among the others and exits 1', async () => {
    const { status, stdout, stderr } = await cli(['clean', 'gone', 'plain', 'clean/tracked.txt', 'clean/tracked.txt/x']);
    assert.equal(status, 1);
    assert.equal(stderr, '');
    assert.equal(lines(stdout).length, 5);
    const [clean, gone, plain, file, below] = lines(stdout);
    assert.match(clean, /^main {2}[0-9a-f]{7} {2}0 {2}clean$/);
    // A directory that was never there does not "no longer" exist.
    assert.equal(gone, 'gone: missing_worktree: does not exist');
    assert.match(plain, /^plain: failed: fatal: not a git repository/);
    assert.equal(file, 'clean/tracked.txt: missing_worktree: is not a directory');
    assert.equal(below, 'clean/tracked.txt/x: missing_worktree: is not a directory');
  });

  it('prints each result object with its directory as one JSON line with --json', async () => {
    const { readWorktreeState } = require('../..');
    const directories = ['dirty', 'gone', 'unborn'];
    const { status, stdout } = await cli(['--json', ...directories]);
    assert.equal(status, 1);
    const expected = await Promise.all(
      directories.map(async (directory) => ({ directory, ...(await readWorktreeState(at(directory), env)) })),
    );
    // Read from another directory, the absolute path shows up in the one message that holds it.
    expected[1].error.message = expected[1].error.message.replace(at('gone'), 'gone');
    const printed = lines(stdout).map((line) => JSON.parse(line));
    assert.deepEqual(printed, expected);
    assert.deepEqual(Object.keys(printed[0]), ['directory', 'state']);
    assert.deepEqual(printed[2].state.paths, []);
    assert.equal('head' in printed[2].state, false);
  });

  it("cuts what a noisy git wrote to stderr, in the listing and in JSON, and prints every directory's line", async (t) => {
    // A hook's megabyte on one line: git's message is that line.
    const noisy = fakeGit(t, "head -c 1000000 /dev/zero | tr '\\0' x >&2\nexit 1");
    const environment = { ...env, PATH: `${noisy}:${env.PATH}` };
    const listing = await cli(['clean', 'dirty'], { environment });
    assert.equal(listing.status, 1);
    assert.deepEqual(
      lines(listing.stdout).map((line) => line.replace(/x+/, 'x…')),
      ['clean: failed: x…... (998976 more characters)', 'dirty: failed: x…... (998976 more characters)'],
    );
    const json = await cli(['--json', 'clean', 'dirty'], { environment });
    assert.equal(json.status, 1);
    const printed = lines(json.stdout).map((line) => JSON.parse(line));
    assert.deepEqual(
      printed.map(({ directory, error }) => [directory, error.message.length, error.messageCut, error.stderr.length, error.stderrCut]),
      ['clean', 'dirty'].map((directory) => [directory, MESSAGE_KEPT, 1000000 - MESSAGE_KEPT, STDERR_KEPT, 1000000 - STDERR_KEPT]),
    );
  });

  describe('--find', () => {
    const cases = [
      {
        name: 'finds nested repositories and linked worktrees, not node_modules, symbolic links or .git',
        root: ['tree'],
        found: ['a', 'a/nested', 'b/c', 'wt'],
      },
      { name: 'lists the root itself when it is a working tree', root: ['tree', 'a'], found: ['', 'nested'] },
      { name: 'prints nothing for a tree without worktrees', root: ['home'], found: [] },
    ];
    for (const { name, root, found } of cases) {
      it(name, async () => {
        const rootPath = at(...root);
        const { status, stdout, stderr } = await cli(['--json', '--find', rootPath]);
        assert.equal(stderr, '', 'no progress when stderr is not a terminal');
        assert.equal(status, 0);
        const printed = lines(stdout).map((line) => JSON.parse(line));
        assert.deepEqual(
          printed.map(({ directory }) => directory),
          found.map((relative) => path.join(rootPath, relative)),
        );
        assert.ok(printed.every((row) => row.state));
      });
    }

    it('keeps ROOT as given in the directories it prints', async () => {
      const { status, stdout } = await cli(['--find', 'b'], { cwd: at('tree') });
      assert.equal(status, 0);
      assert.deepEqual(lines(stdout), [`main  ${shortHead(at('tree', 'b', 'c'))}  0  b/c`]);
    });

    it('names a directory whose name is not UTF-8 without --verbose, and exits 1', async () => {
      const odd = repository(at('odd', 'fine'));
      const bad = Buffer.concat([Buffer.from(`${at('odd')}/`), Buffer.from([0x62, 0x61, 0x64, 0xff])]);
      // A .git of its own makes it a worktree to the walk; git itself cannot be pointed there.
      fs.mkdirSync(Buffer.concat([bad, Buffer.from('/.git')]), { recursive: true });
      for (const json of [[], ['--json']]) {
        const { status, stdout, stderr } = await cli([...json, '--find', 'odd']);
        assert.equal(status, 1);
        assert.equal(stderr, 'ostrel-git: cannot read odd/bad\\xff: its name is not valid UTF-8\n');
        assert.equal(lines(stdout).length, 1);
        assert.ok(stdout.includes(path.relative(temp, odd)));
      }
    });

    it('exits 2 when ROOT cannot be read', async () => {
      const { status, stdout, stderr } = await cli(['--find', at('gone')]);
      assert.equal(status, 2);
      assert.equal(stdout, '');
      assert.match(stderr, /^ostrel-git: cannot search .*gone: ENOENT/);
    });
  });

  describe('usage', () => {
    const cases = [
      { args: ['--bogus'], message: 'unknown option --bogus' },
      { args: ['--find'], message: 'option --find needs a ROOT' },
      { args: ['--find', 'tree', 'clean'], message: '--find cannot be combined with DIR arguments' },
      { args: ['--json', '-p'], message: 'unknown option -p' },
      { args: ['clean', ''], message: 'empty DIR argument: use . for the current directory' },
      { args: ['--find='], message: 'empty ROOT given to --find' },
      { args: ['--bogus\u001b[2J'], message: 'unknown option --bogus\\x1b[2J' },
    ];
    for (const { args, message } of cases) {
      it(`exits 2 with one line on stderr for ${JSON.stringify(args)}`, async () => {
        const { status, stdout, stderr } = await cli(args);
        assert.equal(status, 2);
        assert.equal(stdout, '');
        assert.equal(stderr, `ostrel-git: ${message}; see ostrel-git --help\n`);
      });
    }

    it('prints the usage on stdout for --help and exits 0', async () => {
      const { status, stdout, stderr } = await cli(['--help', 'gone']);
      assert.equal(status, 0);
      assert.equal(stderr, '');
      assert.equal(stdout, USAGE);
    });

    it('prints the version of the package for --version and exits 0', async () => {
      const { status, stdout, stderr } = await cli(['--version', '--bogus']);
      assert.equal(status, 0);
      assert.equal(stderr, '');
      assert.equal(stdout, `ostrel-git ${require('../../package.json').version}\n`);
    });
  });

  describe('a directory reached twice', () => {
    const cases = [
      { name: 'the same DIR spelled three ways', args: ['clean', './clean', 'dirty', 'clean/'], read: ['clean', 'dirty'] },
      { name: 'a DIR and a symbolic link to it', args: ['tree/b/c', 'tree/link'], read: ['tree/b/c'] },
      { name: 'a missing DIR given twice', args: ['gone', 'gone'], read: ['gone'] },
      { name: 'the same ROOT twice', args: ['--find', 'tree/b', '--find=tree/b/'], read: ['tree/b/c'] },
      { name: 'overlapping ROOTs', args: ['--find', 'tree/a', '--find', 'tree'], read: ['tree/a', 'tree/a/nested', 'tree/b/c', 'tree/wt'] },
      { name: 'a ROOT and a symbolic link to it', args: ['--find', 'tree/link', '--find', 'tree/b'], read: ['tree/link'] },
    ];
    for (const { name, args, read } of cases) {
      it(`is read and printed once: ${name}`, async () => {
        const stdout = sink();
        const stderr = sink();
        const seen = [];
        const readWorktreeState = (directory) => {
          seen.push(directory);
          return Promise.resolve({ state: state({ branch: 'main' }) });
        };
        const cwd = process.cwd();
        process.chdir(temp);
        try {
          await run({ argv: ['--json', ...args], env, stdout, stderr, readWorktreeState });
        } finally {
          process.chdir(cwd);
        }
        assert.deepEqual(seen.map(path.normalize), read);
        assert.deepEqual(lines(stdout.text).map((line) => path.normalize(JSON.parse(line).directory)), read);
        assert.equal(stderr.text, '');
      });
    }

    it('is named with --verbose', async () => {
      const { status, stdout, stderr } = await cli(['--verbose', 'clean', './clean']);
      assert.equal(status, 0);
      assert.equal(lines(stdout).length, 1);
      assert.equal(stderr, 'ostrel-git: ./clean is clean, read once\n');
    });
  });

  describe('directories --find cannot read', () => {
    // Root reads everything, so the failure comes from a readdir that refuses one directory.
    const refusing = (refused) => async (directory, options) => {
      if (path.resolve(directory) === refused) {
        throw Object.assign(new Error(`EACCES: permission denied, scandir '${directory}'`), { code: 'EACCES' });
      }
      return fs.promises.readdir(directory, options);
    };
    for (const verbose of [false, true]) {
      it(verbose ? 'are named with --verbose' : 'are counted, with a pointer to --verbose', async () => {
        const stdout = sink();
        const stderr = sink();
        const status = await run({
          argv: [...(verbose ? ['--verbose'] : []), '--json', '--find', at('tree')],
          env,
          stdout,
          stderr,
          readWorktreeState: () => Promise.resolve({ state: state({}) }),
          walk: { readdir: refusing(at('tree', 'b')) },
        });
        assert.equal(status, 0);
        assert.deepEqual(
          lines(stdout.text).map((line) => JSON.parse(line).directory),
          ['a', 'a/nested', 'wt'].map((relative) => at('tree', relative)),
        );
        assert.equal(
          stderr.text,
          verbose
            ? `ostrel-git: could not read ${at('tree', 'b')}: EACCES: permission denied\n`
            : 'ostrel-git: skipped 1 directory that could not be read (--verbose names it)\n',
        );
      });
    }
  });

  describe('in a terminal', () => {
    const { readWorktreeState } = require('../..');
    const cases = [
      { name: 'colours the listing', env: {}, color: true },
      { name: 'colours with an empty NO_COLOR', env: { NO_COLOR: '' }, color: true },
      { name: 'does not colour with NO_COLOR set', env: { NO_COLOR: '1' }, color: false },
    ];
    for (const { name, env: extra, color } of cases) {
      it(name, async () => {
        const stdout = sink(true);
        const stderr = sink(true);
        const status = await run({
          argv: [at('dirty')],
          env: { ...env, ...extra },
          stdout,
          stderr,
          readWorktreeState,
        });
        assert.equal(status, 0);
        assert.equal(stdout.text.includes(ESCAPE), color);
        assert.equal(stdout.text.replace(/\u001b\[\d+m/g, ''), `main  ${shortHead(at('dirty'))}  2  ${at('dirty')}\n`);
        assert.equal(stderr.text, '');
      });
    }

    it('never colours JSON', async () => {
      const stdout = sink(true);
      await run({ argv: ['--json', at('dirty')], env, stdout, stderr: sink(true), readWorktreeState });
      assert.ok(!stdout.text.includes(ESCAPE));
    });
  });

  it('reports a read that rejects on stderr and exits 1', async () => {
    for (const json of [false, true]) {
      const stdout = sink();
      const stderr = sink();
      const failing = (directory) => {
        if (directory === 'bad') throw new Error('Binding failed');
        return Promise.resolve({ state: state({ branch: 'main' }) });
      };
      const status = await run({ argv: [...(json ? ['--json'] : []), 'ok', 'bad'], env, stdout, stderr, readWorktreeState: failing });
      assert.equal(status, 1);
      assert.equal(stderr.text, 'ostrel-git: bad: Binding failed\n');
      assert.equal(lines(stdout.text).length, 1);
    }
  });
});
