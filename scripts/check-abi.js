#!/usr/bin/env node
'use strict';
// Checks that addon binaries run on the oldest systems the package supports: glibc 2.28 and the
// libgcc_s of GCC 8 (RHEL 8, Debian 10, Ubuntu 20.04). Reads each file with readelf (binutils;
// GNU readelf reads every ELF machine, so one tool serves both targets).
//
//   node scripts/check-abi.js [--machine NAME] FILE...
//   node scripts/check-abi.js --musl LIBC_SO [--machine NAME] FILE...
//
// Fails when a file needs a library beyond libc, libm, libgcc_s, libpthread, libdl, librt and the
// loader (libstdc++ has to be linked in), a symbol version above GLIBC_2.28 or GCC_7.0.0, or
// exports anything but the Node-API module entry. With --musl, a file for musl instead: it may
// need musl's libc.so alone, no symbol versions, and every symbol it takes must be one LIBC_SO
// defines or a Node-API function of the version the addon is built for. A static link cannot
// show a symbol that musl keeps internal (its libc.a has them all); a load would fail on it.
const { execFileSync } = require('node:child_process');

const ALLOWED_LIBRARIES = new Set([
  'libc.so.6',
  'libm.so.6',
  'libgcc_s.so.1',
  'libpthread.so.0',
  'libdl.so.2',
  'librt.so.1',
  'ld-linux-x86-64.so.2',
  'ld-linux-aarch64.so.1',
]);
// The newest version each versioned library may be asked for.
const CEILINGS = { GLIBC: '2.28', GCC: '7.0.0' };
const EXPORTS = new Set(['napi_register_module_v1']);
// The Node-API functions the host provides: those of the version node/CMakeLists.txt asks for.
const NAPI_VERSION = 8;
// musl has one library for libc, libm, libpthread, libdl and librt; its loader takes the name
// libc.so for itself.
const MUSL_LIBRARIES = new Set(['libc.so']);

// -1, 0 or 1 as dotted version `a` is below, equal to or above `b`.
function compareVersions(a, b) {
  const x = a.split('.').map(Number);
  const y = b.split('.').map(Number);
  for (let i = 0; i < Math.max(x.length, y.length); i++) {
    const d = (x[i] ?? 0) - (y[i] ?? 0);
    if (d !== 0) return Math.sign(d);
  }
  return 0;
}

// What the checks need from readelf's text: the machine, the NEEDED libraries, the versions each
// library is asked for, and the symbols the file defines in its dynamic table, with their own
// versions for the undefined ones.
function parseReadelf({ header, dynamic, versions, symbols }) {
  const machine = /^\s*Machine:\s+(.+?)\s*$/m.exec(header)?.[1] ?? 'unknown';
  const needed = [...dynamic.matchAll(/\(NEEDED\)\s+Shared library: \[(.+?)\]/g)].map((m) => m[1]);
  const versionNeeds = [];
  let file = null;
  for (const line of versions.slice(versions.indexOf('Version needs')).split('\n')) {
    const entry = /File: (\S+)/.exec(line);
    if (entry) file = entry[1];
    const name = /^\s*0x[0-9a-f]+:\s+Name: (\S+)/.exec(line);
    if (name && file) versionNeeds.push({ file, version: name[1] });
  }
  const { defined, undefinedVersioned, undefinedStrong } = parseSymbols(symbols);
  return { machine, needed, versionNeeds, defined, undefinedVersioned, undefinedStrong };
}

// The dynamic symbols of `readelf --dyn-syms -W`: the names defined, the undefined ones with
// their versions, and the undefined ones a load must find (weak ones may stay unresolved).
function parseSymbols(symbols) {
  const defined = [];
  const undefinedVersioned = [];
  const undefinedStrong = [];
  for (const line of symbols.split('\n')) {
    // Num: Value Size Type Bind Vis Ndx Name
    const fields = line.trim().split(/\s+/);
    if (fields.length < 8 || !/^\d+:$/.test(fields[0])) continue;
    const [, , , type, bind, , ndx, name] = fields;
    if (bind === 'LOCAL' || type === 'SECTION' || type === 'FILE') continue;
    if (ndx === 'UND') {
      if (name.includes('@')) undefinedVersioned.push(name);
      if (bind !== 'WEAK') undefinedStrong.push(name.split('@')[0]);
    } else {
      defined.push(name.split('@')[0]);
    }
  }
  return { defined, undefinedVersioned, undefinedStrong };
}

// The faults of one parsed file, as lines a person can act on; none when it passes.
function checkElf({ machine, needed, versionNeeds, defined, undefinedVersioned }, { expectedMachine } = {}) {
  const problems = [];
  if (expectedMachine && machine !== expectedMachine) problems.push(`built for ${machine}, not ${expectedMachine}`);
  for (const library of needed) {
    if (!ALLOWED_LIBRARIES.has(library)) problems.push(`needs ${library}`);
  }
  for (const { file, version } of versionNeeds) {
    if (!ALLOWED_LIBRARIES.has(file)) continue;
    const match = /^([A-Z]+)_([0-9.]+)$/.exec(version);
    const ceiling = match && CEILINGS[match[1]];
    if (!ceiling) {
      problems.push(`needs ${version} from ${file}`);
    } else if (compareVersions(match[2], ceiling) > 0) {
      const users = undefinedVersioned.filter((name) => name.endsWith(`@${version}`));
      const by = users.length > 0 ? ` (${users.map((name) => name.split('@')[0]).join(', ')})` : '';
      problems.push(`needs ${version} from ${file}, above ${match[1]}_${ceiling}${by}`);
    }
  }
  for (const name of defined) {
    if (!EXPORTS.has(name)) problems.push(`exports ${name}`);
  }
  return problems;
}

// The faults of one parsed file for musl. `libcSymbols`: what musl's libc.so defines.
function checkMuslElf(
  { machine, needed, versionNeeds, defined, undefinedStrong },
  { expectedMachine, libcSymbols, nodeApi = nodeApiSymbols() },
) {
  const problems = [];
  if (expectedMachine && machine !== expectedMachine) problems.push(`built for ${machine}, not ${expectedMachine}`);
  for (const library of needed) {
    if (!MUSL_LIBRARIES.has(library)) problems.push(`needs ${library}`);
  }
  // musl versions no symbol: a version asked for means a glibc build.
  for (const { file, version } of versionNeeds) problems.push(`needs ${version} from ${file}`);
  const missing = undefinedStrong.filter((name) => !libcSymbols.has(name) && !nodeApi.has(name));
  if (missing.length > 0) problems.push(`needs what musl's libc.so does not define: ${missing.join(', ')}`);
  for (const name of defined) {
    if (!EXPORTS.has(name)) problems.push(`exports ${name}`);
  }
  return problems;
}

// The Node-API functions of NAPI_VERSION, from the node-api-headers package.
function nodeApiSymbols() {
  const symbols = require('node-api-headers/symbols.js')[`v${NAPI_VERSION}`];
  return new Set([...symbols.js_native_api_symbols, ...symbols.node_api_symbols]);
}

// The newest GLIBC version a parsed file needs, for reports.
function newestGlibc({ versionNeeds }) {
  return versionNeeds
    .map(({ version }) => /^GLIBC_([0-9.]+)$/.exec(version)?.[1])
    .filter(Boolean)
    .sort(compareVersions)
    .at(-1);
}

// Whether `file` is an ELF binary at all (a macOS build is Mach-O): the checks apply only then.
function isElf(file) {
  const fs = require('node:fs');
  const magic = Buffer.alloc(4);
  const fd = fs.openSync(file, 'r');
  try {
    fs.readSync(fd, magic, 0, 4, 0);
  } finally {
    fs.closeSync(fd);
  }
  return magic.equals(Buffer.from([0x7f, 0x45, 0x4c, 0x46]));
}

function readelf(file, ...args) {
  return execFileSync('readelf', [...args, file], { encoding: 'utf8', maxBuffer: 64 << 20 });
}

function readElf(file) {
  return parseReadelf({
    header: readelf(file, '-hW'),
    dynamic: readelf(file, '-dW'),
    versions: readelf(file, '-VW'),
    symbols: readelf(file, '--dyn-syms', '-W'),
  });
}

// The names a shared library defines for others.
function definedSymbols(library) {
  return new Set(parseSymbols(readelf(library, '--dyn-syms', '-W')).defined);
}

module.exports = {
  compareVersions,
  parseReadelf,
  checkElf,
  checkMuslElf,
  nodeApiSymbols,
  newestGlibc,
  isElf,
  readElf,
  definedSymbols,
};

if (require.main === module) {
  const args = process.argv.slice(2);
  let expectedMachine;
  let muslLibc;
  for (;;) {
    if (args[0] === '--machine') [, expectedMachine] = args.splice(0, 2);
    else if (args[0] === '--musl') [, muslLibc] = args.splice(0, 2);
    else break;
  }
  if (args.length === 0 || args.some((arg) => arg === undefined || arg.startsWith('--'))) {
    console.error('usage: check-abi.js [--musl LIBC_SO] [--machine NAME] FILE...');
    process.exit(2);
  }
  const libcSymbols = muslLibc && definedSymbols(muslLibc);
  let failed = false;
  for (const file of args) {
    const parsed = readElf(file);
    const problems = muslLibc
      ? checkMuslElf(parsed, { expectedMachine, libcSymbols })
      : checkElf(parsed, { expectedMachine });
    if (problems.length > 0) {
      failed = true;
      console.error(`check-abi: ${file}:\n${problems.map((line) => `  ${line}`).join('\n')}`);
    } else if (muslLibc) {
      const count = parsed.undefinedStrong.length;
      const needs = `needs ${parsed.needed.join(' ')}`;
      console.log(
        `check-abi: ${file}: ok (${parsed.machine}; ${needs}; ${count} symbols, all in ${muslLibc} or Node-API ${NAPI_VERSION})`,
      );
    } else {
      console.log(
        `check-abi: ${file}: ok (${parsed.machine}; newest GLIBC_${newestGlibc(parsed)}; needs ${parsed.needed.join(' ')})`,
      );
    }
  }
  process.exit(failed ? 1 : 0);
}
