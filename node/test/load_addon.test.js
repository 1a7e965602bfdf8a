'use strict';
// Which addon the package loads, what it says when none loads, and when the install step builds.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { execFile } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { root, tempDir } = require('./fixtures.js');
const { PREBUILT_TARGETS, candidates, loadAddon, prebuildFile, sourceBuildFile } = require('../../lib/load_addon.js');
const { TARGETS, machOCpuType } = require('../../scripts/prebuild.js');

describe('addon lookup', () => {
  const pkg = '/pkg';
  // Written out, not built with prebuildFile: node-gyp-build's layout, a libc tag on Linux only.
  const cases = [
    { host: { platform: 'linux', arch: 'x64' }, prebuilt: 'prebuilds/linux-x64/ostrel-git.napi.glibc.node' },
    { host: { platform: 'linux', arch: 'arm64' }, prebuilt: 'prebuilds/linux-arm64/ostrel-git.napi.glibc.node' },
    { host: { platform: 'darwin', arch: 'x64' }, prebuilt: 'prebuilds/darwin-x64/ostrel-git.napi.node' },
    { host: { platform: 'darwin', arch: 'arm64' }, prebuilt: 'prebuilds/darwin-arm64/ostrel-git.napi.node' },
    { host: { platform: 'linux', arch: 'riscv64' }, prebuilt: null },
    { host: { platform: 'freebsd', arch: 'x64' }, prebuilt: null },
  ];
  for (const { host, prebuilt } of cases) {
    const tried = [...(prebuilt ? [path.join(pkg, prebuilt)] : []), sourceBuildFile(pkg)];
    it(`${host.platform}-${host.arch} tries ${prebuilt ? prebuilt + ', then the source build' : 'only the source build'}`, () => {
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

  it('stops at the prebuilt binary when it loads', () => {
    const loaded = [];
    assert.equal(
      loadAddon(pkg, { platform: 'linux', arch: 'x64', load: (file) => (loaded.push(file), 'prebuilt') }),
      'prebuilt',
    );
    assert.equal(loaded.length, 1);
  });

  it('names every file tried, why it failed, and what to do', () => {
    const dlopen = Object.assign(new Error("/lib/libc.so.6: version `GLIBC_2.34' not found\nmore"), {
      code: 'ERR_DLOPEN_FAILED',
    });
    const load = (file) => {
      throw file.includes('prebuilds') ? dlopen : notFound(file);
    };
    assert.throws(
      () => loadAddon(pkg, { platform: 'linux', arch: 'x64', load }),
      (error) => {
        assert.equal(
          error.message.split('\n').slice(0, 3).join('\n'),
          'ostrel-git: the native addon does not load on linux-x64. Tried:\n' +
            `  ${prebuildFile(pkg, 'linux-x64')}: /lib/libc.so.6: version \`GLIBC_2.34' not found\n` +
            `  ${sourceBuildFile(pkg)}: not there`,
        );
        assert.match(error.message, /npm rebuild ostrel-git/);
        assert.match(error.message, /CMake 3\.20\+, make and a C\+\+20 compiler/);
        assert.doesNotMatch(error.message, /Require stack/);
        return true;
      },
    );
  });

  it('says when no binary is shipped for the platform', () => {
    assert.throws(
      () => loadAddon(pkg, { platform: 'linux', arch: 'riscv64', load: fail }),
      /does not load on linux-riscv64\. No prebuilt binary is shipped for linux-riscv64 \(only linux-x64, linux-arm64, darwin-x64, darwin-arm64\)/,
    );
  });

  it('knows every binary the package build makes, under the name it is loaded by', () => {
    const built = Object.values(TARGETS).flat().map(({ name }) => name);
    assert.deepEqual(built.sort(), [...PREBUILT_TARGETS].sort());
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

// Runs a copy of the package's install step and loader in a temporary package.
function installIn(t, { prebuilt, env = {} }) {
  const pkg = tempDir(t, 'ostrel-install-');
  for (const file of ['scripts/install.js', 'scripts/build.js', 'lib/load_addon.js']) {
    fs.mkdirSync(path.join(pkg, path.dirname(file)), { recursive: true });
    fs.copyFileSync(path.join(root, file), path.join(pkg, file));
  }
  if (prebuilt) {
    const file = prebuildFile(pkg, `${process.platform}-${process.arch}`);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    if (prebuilt === 'loads') fs.copyFileSync(plainBuild, file);
    else fs.writeFileSync(file, 'not an ELF file');
  }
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
  const file = shipped && path.relative('/pkg', prebuildFile('/pkg', target)).replace(/[.]/g, '\\.');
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
});
