'use strict';
// Which addon the package loads, what it says when none loads, and when the install step builds.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { execFile } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { root, tempDir } = require('./fixtures.js');
const { candidates, loadAddon, prebuildFile, sourceBuildFile } = require('../../lib/load_addon.js');

describe('addon lookup', () => {
  const pkg = '/pkg';
  const cases = [
    { host: { platform: 'linux', arch: 'x64' }, tried: [prebuildFile(pkg, 'linux-x64'), sourceBuildFile(pkg)] },
    { host: { platform: 'linux', arch: 'arm64' }, tried: [prebuildFile(pkg, 'linux-arm64'), sourceBuildFile(pkg)] },
    { host: { platform: 'linux', arch: 'riscv64' }, tried: [sourceBuildFile(pkg)] },
    { host: { platform: 'darwin', arch: 'arm64' }, tried: [sourceBuildFile(pkg)] },
  ];
  for (const { host, tried } of cases) {
    it(`${host.platform}-${host.arch} tries ${tried.length === 2 ? 'the prebuilt binary, then the source build' : 'only the source build'}`, () => {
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
      () => loadAddon(pkg, { platform: 'darwin', arch: 'arm64', load: fail }),
      /does not load on darwin-arm64\. No prebuilt binary is shipped for darwin-arm64 \(only linux-x64, linux-arm64\)/,
    );
  });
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

  const cases = [
    { name: 'with no prebuilt binary', prebuilt: null, why: /the package has no prebuilds\/linux-x64\// },
    {
      name: 'with a prebuilt binary that does not load',
      prebuilt: 'broken',
      why: /prebuilds\/linux-x64\/ostrel-git\.napi\.glibc\.node: .*(invalid ELF header|file too short)/,
    },
  ];
  for (const { name, prebuilt, why } of cases) {
    it(`${name}, names the tools a source build lacks`, { skip: process.arch !== 'x64' && 'x64 paths' }, async (t) => {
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
