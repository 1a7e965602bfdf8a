'use strict';
// The checks that keep the shipped binaries loadable: on glibc 2.28 systems, and on musl.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { root } = require('./fixtures.js');
const { compareVersions, checkElf, checkMuslElf, definedSymbols, isElf, parseReadelf, readElf } = require(
  '../../scripts/check-abi.js',
);
const { MUSL_LIBC } = require('../../scripts/prebuild.js');

const SOURCE_BUILD = path.join(root, 'build', 'ostrel_git.node');
const ELF_CHECKS = isElf(SOURCE_BUILD) ? {} : { skip: 'needs ELF checks: the source build is no ELF binary' };

describe('binary floor check', () => {
  it('orders dotted versions by number, not by text', () => {
    const cases = [
      ['2.3.2', '2.28', -1],
      ['2.2.5', '2.28', -1],
      ['2.28', '2.28', 0],
      ['2.29', '2.28', 1],
      ['2.3', '2.28', -1],
      ['7.0.0', '7.0', 0],
      ['12.0.0', '7.0.0', 1],
    ];
    for (const [a, b, expected] of cases) assert.equal(compareVersions(a, b), expected, `${a} vs ${b}`);
  });

  const good = {
    machine: 'AArch64',
    needed: ['libgcc_s.so.1', 'libc.so.6', 'ld-linux-aarch64.so.1'],
    versionNeeds: [
      { file: 'libgcc_s.so.1', version: 'GCC_4.2.0' },
      { file: 'libc.so.6', version: 'GLIBC_2.17' },
      { file: 'libc.so.6', version: 'GLIBC_2.28' },
    ],
    defined: ['napi_register_module_v1'],
    undefinedVersioned: ['pthread_create@GLIBC_2.17', 'statx@GLIBC_2.28'],
  };
  const cases = [
    { name: 'passes a binary within the floor', elf: good, problems: [] },
    {
      name: 'names the symbols behind a glibc version above 2.28',
      elf: {
        ...good,
        versionNeeds: [...good.versionNeeds, { file: 'libc.so.6', version: 'GLIBC_2.34' }],
        undefinedVersioned: [...good.undefinedVersioned, 'pthread_once@GLIBC_2.34', 'pthread_join@GLIBC_2.34'],
      },
      problems: ['needs GLIBC_2.34 from libc.so.6, above GLIBC_2.28 (pthread_once, pthread_join)'],
    },
    {
      name: 'rejects a shared libstdc++ once, not each of its versions',
      elf: {
        ...good,
        needed: [...good.needed, 'libstdc++.so.6'],
        versionNeeds: [...good.versionNeeds, { file: 'libstdc++.so.6', version: 'GLIBCXX_3.4.30' }],
      },
      problems: ['needs libstdc++.so.6'],
    },
    {
      name: 'rejects a libgcc_s newer than GCC 8 and an unknown version family',
      elf: {
        ...good,
        versionNeeds: [
          ...good.versionNeeds,
          { file: 'libgcc_s.so.1', version: 'GCC_12.0.0' },
          { file: 'libc.so.6', version: 'GLIBC_PRIVATE' },
        ],
      },
      problems: ['needs GCC_12.0.0 from libgcc_s.so.1, above GCC_7.0.0', 'needs GLIBC_PRIVATE from libc.so.6'],
    },
    {
      name: 'rejects a symbol that leaks into the dynamic table',
      elf: { ...good, defined: [...good.defined, 'pthread_create'] },
      problems: ['exports pthread_create'],
    },
    {
      name: 'rejects a binary for another machine',
      elf: good,
      expectedMachine: 'Advanced Micro Devices X86-64',
      problems: ['built for AArch64, not Advanced Micro Devices X86-64'],
    },
  ];
  for (const { name, elf, expectedMachine, problems } of cases) {
    it(name, () => assert.deepEqual(checkElf(elf, { expectedMachine }), problems));
  }

  it('reads a real binary: the source build links libstdc++ and exports only the module entry', ELF_CHECKS, () => {
    const elf = readElf(SOURCE_BUILD);
    assert.ok(elf.needed.includes('libc.so.6'), elf.needed.join(' '));
    assert.ok(elf.versionNeeds.some(({ file, version }) => file === 'libc.so.6' && version.startsWith('GLIBC_2.')));
    assert.deepEqual(elf.defined, ['napi_register_module_v1']);
    assert.ok(elf.undefinedVersioned.some((name) => /^pthread_\w+@GLIBC_/.test(name)));
    assert.ok(checkElf(elf).includes('needs libstdc++.so.6'));
  });
});

describe('musl binary check', () => {
  const libcSymbols = new Set(['clone', 'pthread_create', 'malloc', 'epoll_wait']);
  const good = {
    machine: 'AArch64',
    needed: ['libc.so'],
    versionNeeds: [],
    defined: ['napi_register_module_v1'],
    undefinedVersioned: [],
    undefinedStrong: ['clone', 'pthread_create', 'napi_create_function', 'napi_create_threadsafe_function'],
  };
  const cases = [
    { name: 'passes a binary that takes only libc and Node-API 8', elf: good, problems: [] },
    {
      name: "names glibc's internal __clone, which musl does not export",
      elf: { ...good, undefinedStrong: [...good.undefinedStrong, '__clone'] },
      problems: ["needs what musl's libc.so does not define: __clone"],
    },
    {
      name: 'names a Node-API function newer than version 8',
      elf: { ...good, undefinedStrong: [...good.undefinedStrong, 'node_api_create_property_key_utf8'] },
      problems: ["needs what musl's libc.so does not define: node_api_create_property_key_utf8"],
    },
    {
      name: 'rejects a glibc build: other libraries and symbol versions',
      elf: {
        ...good,
        needed: ['libstdc++.so.6', 'libc.so.6'],
        versionNeeds: [{ file: 'libc.so.6', version: 'GLIBC_2.17' }],
      },
      problems: ['needs libstdc++.so.6', 'needs libc.so.6', 'needs GLIBC_2.17 from libc.so.6'],
    },
    {
      name: 'rejects a leaked export and another machine',
      elf: { ...good, defined: [...good.defined, '_ZNSt3__14cout'] },
      expectedMachine: 'Advanced Micro Devices X86-64',
      problems: ['built for AArch64, not Advanced Micro Devices X86-64', 'exports _ZNSt3__14cout'],
    },
  ];
  for (const { name, elf, expectedMachine, problems } of cases) {
    it(name, () => assert.deepEqual(checkMuslElf(elf, { expectedMachine, libcSymbols }), problems));
  }

  it('counts undefined weak symbols as optional, and reads versions off the names', () => {
    const symbols = [
      'Symbol table \'.dynsym\' contains 5 entries:',
      '   Num:    Value          Size Type    Bind   Vis      Ndx Name',
      '     0: 0000000000000000     0 NOTYPE  LOCAL  DEFAULT  UND ',
      '     1: 0000000000000000     0 FUNC    GLOBAL DEFAULT  UND clone',
      '     2: 0000000000000000     0 NOTYPE  WEAK   DEFAULT  UND __cxa_finalize',
      '     3: 0000000000000000     0 FUNC    GLOBAL DEFAULT  UND pthread_once@GLIBC_2.34 (2)',
      '     4: 0000000000012340    64 FUNC    GLOBAL DEFAULT   12 napi_register_module_v1',
    ].join('\n');
    const elf = parseReadelf({ header: '', dynamic: '', versions: '', symbols });
    assert.deepEqual(elf.undefinedStrong, ['clone', 'pthread_once']);
    assert.deepEqual(elf.undefinedVersioned, ['pthread_once@GLIBC_2.34']);
    assert.deepEqual(elf.defined, ['napi_register_module_v1']);
  });

  const realChecks = !isElf(SOURCE_BUILD)
    ? { skip: 'needs ELF checks: the source build is no ELF binary' }
    : !fs.existsSync(MUSL_LIBC)
      ? { skip: `needs musl's libc.so (${MUSL_LIBC})` }
      : {};
  it("reads musl's real libc.so, against which a glibc build fails", realChecks, () => {
    const musl = definedSymbols(MUSL_LIBC);
    for (const name of ['clone', 'pthread_create', 'epoll_wait']) assert.ok(musl.has(name), name);
    assert.equal(musl.has('__clone'), false);
    const problems = checkMuslElf(readElf(SOURCE_BUILD), { libcSymbols: musl });
    assert.ok(problems.includes('needs libc.so.6'), problems.join('\n'));
    assert.match(problems.find((line) => line.startsWith('needs what')) ?? '', /\b__clone\b/);
  });
});
