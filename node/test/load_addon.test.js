'use strict';
// Which addon the package loads, what it says when none loads, and when the install step builds.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { execFile } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { root, tempDir } = require('./fixtures.js');
const {
  PREBUILT_TARGETS,
  candidates,
  linuxLibc,
  loadAddon,
  prebuildFile,
  prebuiltCandidate,
  sourceBuildFile,
} = require('../../lib/load_addon.js');
const { TARGETS, machOCpuType } = require('../../scripts/prebuild.js');

describe('addon lookup', () => {
  const pkg = '/pkg';
  // Written out, not built with prebuildFile: node-gyp-build's layout, a libc tag on Linux only.
  const cases = [
    { host: { platform: 'linux', arch: 'x64', libc: 'glibc' }, prebuilt: 'prebuilds/linux-x64/ostrel-git.napi.glibc.node' },
    { host: { platform: 'linux', arch: 'arm64', libc: 'glibc' }, prebuilt: 'prebuilds/linux-arm64/ostrel-git.napi.glibc.node' },
    { host: { platform: 'linux', arch: 'x64', libc: 'musl' }, prebuilt: 'prebuilds/linux-x64/ostrel-git.napi.musl.node' },
    { host: { platform: 'linux', arch: 'arm64', libc: 'musl' }, prebuilt: 'prebuilds/linux-arm64/ostrel-git.napi.musl.node' },
    { host: { platform: 'darwin', arch: 'x64' }, prebuilt: 'prebuilds/darwin-x64/ostrel-git.napi.node' },
    { host: { platform: 'darwin', arch: 'arm64' }, prebuilt: 'prebuilds/darwin-arm64/ostrel-git.napi.node' },
    { host: { platform: 'linux', arch: 'riscv64', libc: 'musl' }, prebuilt: null },
    { host: { platform: 'freebsd', arch: 'x64' }, prebuilt: null },
  ];
  for (const { host, prebuilt } of cases) {
    const tried = [sourceBuildFile(pkg), ...(prebuilt ? [path.join(pkg, prebuilt)] : [])];
    const label = `${host.platform}-${host.arch}${host.libc ? ` (${host.libc})` : ''}`;
    it(`${label} tries the source build, then ${prebuilt ?? 'nothing else'}`, () => {
      assert.deepEqual(candidates(pkg, host), tried);
      const loaded = [];
      const result = loadAddon(pkg, {
        ...host,
        load: (file) => (loaded.push(file), file === tried.at(-1) ? 'addon' : fail(file)),
      });
      assert.equal(result, 'addon');
      assert.deepEqual(loaded, tried);
    });
  }

  it('stops at the source build when it loads: an install made it on purpose', () => {
    const loaded = [];
    const host = { platform: 'linux', arch: 'x64', libc: 'glibc' };
    assert.equal(loadAddon(pkg, { ...host, load: (file) => (loaded.push(file), 'source build') }), 'source build');
    assert.deepEqual(loaded, [sourceBuildFile(pkg)]);
  });

  it('asks nothing of the C library when the source build loads', (t) => {
    const readFileSync = t.mock.method(fs, 'readFileSync');
    const getReport = t.mock.method(process.report, 'getReport');
    assert.equal(loadAddon(pkg, { platform: 'linux', arch: 'x64', load: () => 'source build' }), 'source build');
    assert.deepEqual(readFileSync.mock.calls.map(({ arguments: [file] }) => file), []);
    assert.equal(getReport.mock.callCount(), 0);
  });

  it('names every file tried, why it failed, and what to do', () => {
    const dlopen = Object.assign(new Error("/lib/libc.so.6: version `GLIBC_2.34' not found\nmore"), {
      code: 'ERR_DLOPEN_FAILED',
    });
    const load = (file) => {
      throw file.includes('prebuilds') ? dlopen : notFound(file);
    };
    assert.throws(
      () => loadAddon(pkg, { platform: 'linux', arch: 'x64', libc: 'glibc', load }),
      (error) => {
        assert.equal(
          error.message.split('\n').slice(0, 3).join('\n'),
          'ostrel-git: the native addon does not load on linux-x64. Tried:\n' +
            `  ${sourceBuildFile(pkg)}: not there\n` +
            `  ${prebuildFile(pkg, 'linux-x64', 'glibc')}: /lib/libc.so.6: version \`GLIBC_2.34' not found`,
        );
        assert.match(error.message, /OSTREL_GIT_BUILD_FROM_SOURCE=1 npm rebuild ostrel-git/);
        assert.match(error.message, /CMake 3\.20\+, make and a C\+\+20 compiler/);
        assert.doesNotMatch(error.message, /Require stack/);
        return true;
      },
    );
  });

  it('says when no binary is shipped for the platform', () => {
    assert.throws(
      () => loadAddon(pkg, { platform: 'linux', arch: 'riscv64', libc: 'glibc', load: fail }),
      /does not load on linux-riscv64\. No prebuilt binary is shipped for linux-riscv64 \(only linux-x64, linux-arm64, darwin-x64, darwin-arm64\)/,
    );
  });

  it('knows every binary the package build makes, under the name it is loaded by', () => {
    for (const [platform, targets] of Object.entries(TARGETS)) {
      for (const { name, libc } of targets) {
        const arch = name.slice(name.indexOf('-') + 1);
        assert.equal(prebuiltCandidate(pkg, { platform, arch, libc }), prebuildFile(pkg, name, libc), name);
      }
    }
    const built = Object.values(TARGETS).flat().map(({ name }) => name);
    assert.deepEqual([...new Set(built)].sort(), [...PREBUILT_TARGETS].sort());
    const linux = TARGETS.linux.map(({ name, libc }) => `${name} ${libc}`).sort();
    assert.deepEqual(linux, ['linux-arm64 glibc', 'linux-arm64 musl', 'linux-x64 glibc', 'linux-x64 musl']);
  });
});

describe('C library of the process', () => {
  const line = (file) => `7f0000000000-7f0000001000 r-xp 00000000 fe:00 42                         ${file}`;
  const noReport = () => assert.fail('the report is the slow way, for when the map says nothing');
  const report = (glibcVersionRuntime) => () => ({ header: glibcVersionRuntime ? { glibcVersionRuntime } : {} });
  const refused = () => {
    throw Object.assign(new Error('Requires sys access to "cpus", run again with the --allow-sys flag'), { name: 'NotCapable' });
  };
  const cases = [
    { name: 'glibc mapped', maps: [line('/usr/lib/x86_64-linux-gnu/libc.so.6')], report: noReport, libc: 'glibc' },
    { name: "glibc's loader alone", maps: [line('/lib/ld-linux-aarch64.so.1')], report: noReport, libc: 'glibc' },
    { name: "musl's loader, which is its libc (Alpine)", maps: [line('/lib/ld-musl-x86_64.so.1')], report: noReport, libc: 'musl' },
    { name: "musl by Alpine's other name", maps: [line('/usr/lib/libc.musl-aarch64.so.1')], report: noReport, libc: 'musl' },
    {
      name: "a file whose name only contains musl's",
      maps: [line('/home/me/ld-musl-x86_64.so.1.bak'), line('/lib/x86_64-linux-gnu/libc.so.6')],
      report: noReport,
      libc: 'glibc',
    },
    { name: 'no libc mapped (static Node.js), report names glibc', maps: [line('/usr/bin/node')], report: report('2.36'), libc: 'glibc' },
    { name: 'no /proc, report without glibc', maps: null, report: report(undefined), libc: 'musl' },
    { name: 'no /proc, report names glibc', maps: null, report: report('2.28'), libc: 'glibc' },
    { name: 'neither map nor report allowed (Deno without --allow-all)', maps: null, report: refused, libc: 'glibc' },
  ];
  for (const c of cases) {
    it(`${c.name}: ${c.libc}`, () => {
      const readMaps = () => {
        if (c.maps === null) throw Object.assign(new Error('ENOENT'), { code: 'ENOENT' });
        return c.maps.join('\n') + '\n';
      };
      assert.equal(linuxLibc({ readMaps, report: c.report }), c.libc);
    });
  }

  const maps = fs.existsSync('/proc/self/maps') ? {} : { skip: 'needs /proc/self/maps' };
  it('agrees with the diagnostic report on this machine', maps, () => {
    const fromReport = process.report.getReport().header.glibcVersionRuntime ? 'glibc' : 'musl';
    assert.equal(linuxLibc(), fromReport);
    assert.equal(linuxLibc({ readMaps: () => '' }), fromReport);
  });
});

describe('Mach-O check of the macOS binaries', () => {
  const header = (...words) => Buffer.from(new Uint32Array(words).buffer);
  const cases = [
    { name: 'x86-64', bytes: header(0xfeedfacf, 0x01000007), cpu: 0x01000007 },
    { name: 'arm64', bytes: header(0xfeedfacf, 0x0100000c), cpu: 0x0100000c },
    { name: 'a universal file', bytes: Buffer.from([0xca, 0xfe, 0xba, 0xbe, 0, 0, 0, 2]), cpu: null },
    { name: 'a 32-bit file', bytes: header(0xfeedface, 7), cpu: null },
    { name: 'an ELF file', bytes: Buffer.from('\x7fELF\x02\x01\x01\x00', 'latin1'), cpu: null },
    { name: 'a short file', bytes: Buffer.from([0xcf, 0xfa]), cpu: null },
  ];
  for (const { name, bytes, cpu } of cases) {
    it(`reads ${name} as ${cpu === null ? 'not a thin 64-bit Mach-O file' : `CPU type 0x${cpu.toString(16)}`}`, () => {
      assert.equal(machOCpuType(bytes), cpu);
    });
  }
});

function notFound(file) {
  return Object.assign(new Error(`Cannot find module '${file}'\nRequire stack:\n- x.js`), { code: 'MODULE_NOT_FOUND' });
}

function fail(file) {
  throw notFound(file);
}

// The plain source build, also under a sanitizer run: the install step runs without its preload.
const plainBuild = sourceBuildFile(root);

// A temporary package with the install step, the loader and its entry; `prebuilt` ('loads',
// 'broken' or none) for this host, and a source build in build/ if asked.
function packageWith(t, { prebuilt, sourceBuild }) {
  const pkg = tempDir(t, 'ostrel-install-');
  for (const file of ['scripts/install.js', 'scripts/build.js', 'lib/load_addon.js', 'index.js']) {
    fs.mkdirSync(path.join(pkg, path.dirname(file)), { recursive: true });
    fs.copyFileSync(path.join(root, file), path.join(pkg, file));
  }
  if (prebuilt) {
    const file = prebuiltCandidate(pkg);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    if (prebuilt === 'loads') fs.copyFileSync(plainBuild, file);
    else fs.writeFileSync(file, 'not an ELF file');
  }
  if (sourceBuild) {
    fs.mkdirSync(path.join(pkg, 'build'));
    fs.copyFileSync(plainBuild, sourceBuildFile(pkg));
  }
  return pkg;
}

// Runs a copy of the package's install step and loader in a temporary package.
function installIn(t, { prebuilt, sourceBuild = false, env = {} }) {
  const pkg = packageWith(t, { prebuilt, sourceBuild });
  // A PATH with no tools on it; the run starts in the package.
  const bin = tempDir(t, 'ostrel-bin-');
  return new Promise((resolve) => {
    execFile(
      process.execPath,
      [path.join(pkg, 'scripts', 'install.js')],
      { cwd: pkg, env: { PATH: bin, ...env }, encoding: 'utf8' },
      (error, stdout, stderr) => resolve({ status: error ? error.code : 0, stdout, stderr, pkg }),
    );
  });
}

describe('install step', () => {
  it('keeps a prebuilt binary that loads and builds nothing', async (t) => {
    const { status, stderr, pkg } = await installIn(t, { prebuilt: 'loads' });
    assert.equal(status, 0, stderr);
    assert.equal(stderr, '');
    assert.equal(fs.existsSync(path.join(pkg, 'build')), false);
  });

  // This host's prebuilt binary, as the install step names it.
  const target = `${process.platform}-${process.arch}`;
  const shipped = PREBUILT_TARGETS.includes(target);
  const file = shipped && path.relative('/pkg', prebuiltCandidate('/pkg')).replace(/[.]/g, '\\.');
  const cases = [
    { name: 'with no prebuilt binary', prebuilt: null, why: new RegExp(`the package has no ${file}`) },
    {
      name: 'with a prebuilt binary that does not load',
      prebuilt: 'broken',
      why: new RegExp(`${file}: .*(invalid ELF header|file too short|not a mach-o file)`),
    },
  ];
  for (const { name, prebuilt, why } of cases) {
    it(`${name}, names the tools a source build lacks`, { skip: !shipped && `no prebuilt binary for ${target}` }, async (t) => {
      const { status, stderr } = await installIn(t, { prebuilt });
      assert.equal(status, 1);
      assert.match(stderr, why);
      assert.match(stderr, /building from source/);
      assert.match(
        stderr,
        /cannot build the addon from source: missing cmake, make, a C\+\+20 compiler \(c\+\+, g\+\+ or clang\+\+\)\./,
      );
      assert.match(stderr, /npm rebuild ostrel-git/);
    });
  }

  // Asked for by our own variable, which any npm passes on, or by npm's --build-from-source.
  const asks = [
    { env: { OSTREL_GIT_BUILD_FROM_SOURCE: '1' }, builds: true },
    { env: { OSTREL_GIT_BUILD_FROM_SOURCE: 'true' }, builds: true },
    { env: { npm_config_build_from_source: 'true' }, builds: true },
    { env: { OSTREL_GIT_BUILD_FROM_SOURCE: '0' }, builds: false },
  ];
  for (const { env, builds } of asks) {
    const name = `with ${JSON.stringify(env)}, ${builds ? 'builds from source despite' : 'keeps'} a prebuilt binary that loads`;
    it(name, async (t) => {
      const { status, stderr, pkg } = await installIn(t, { prebuilt: 'loads', env: { ...env, CXX: '/nonexistent/g++' } });
      if (builds) {
        assert.equal(status, 1);
        assert.match(stderr, /missing cmake, make, the C\+\+ compiler \/nonexistent\/g\+\+ \(CXX\)/);
      } else {
        assert.equal(status, 0, stderr);
        assert.equal(stderr, '');
        assert.equal(fs.existsSync(path.join(pkg, 'build')), false);
      }
    });
  }

  it('removes an earlier source build when it keeps the prebuilt binary, so that this one loads', async (t) => {
    const { status, stderr, pkg } = await installIn(t, { prebuilt: 'loads', sourceBuild: true });
    assert.equal(status, 0, stderr);
    assert.match(stderr, /the prebuilt binary loads; removing the earlier source build build\/ostrel_git\.node/);
    assert.equal(fs.existsSync(sourceBuildFile(pkg)), false);
  });

  it('asked to build from source, leaves an earlier source build to the build', async (t) => {
    const env = { OSTREL_GIT_BUILD_FROM_SOURCE: '1', CXX: '/nonexistent/g++' };
    const { status, pkg } = await installIn(t, { prebuilt: 'loads', sourceBuild: true, env });
    assert.equal(status, 1);
    assert.equal(fs.existsSync(sourceBuildFile(pkg)), true);
  });
});

// Which file a real require maps, with both a source build and a prebuilt binary that load.
describe('loading with a source build beside the prebuilt binary', () => {
  const target = `${process.platform}-${process.arch}`;
  const skip = !PREBUILT_TARGETS.includes(target)
    ? `no prebuilt binary for ${target}`
    : !fs.existsSync('/proc/self/maps') && 'needs /proc/self/maps to see which file loaded';
  it('loads the source build', { skip }, async (t) => {
    const pkg = packageWith(t, { prebuilt: 'loads', sourceBuild: true });
    const script = `
      const { readWorktreeState } = require(${JSON.stringify(pkg)});
      if (typeof readWorktreeState !== 'function') throw new Error('no readWorktreeState');
      const maps = require('node:fs').readFileSync('/proc/self/maps', 'utf8');
      console.log([...new Set(maps.match(/\\S+\\.node$/gm))].join('\\n'));`;
    const mapped = await new Promise((resolve, reject) => {
      execFile(process.execPath, ['-e', script], { encoding: 'utf8' }, (error, stdout) =>
        error ? reject(error) : resolve(stdout.trim().split('\n')),
      );
    });
    assert.deepEqual(mapped, [sourceBuildFile(pkg)]);
  });
});
