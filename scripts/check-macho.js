#!/usr/bin/env node
'use strict';
// Checks a macOS build of the addon, read from the Mach-O file itself (no Apple tools here):
// built for the expected processor, macOS and deployment target; exports the Node-API module
// entry alone; and imports only what a Mac's node process has: Node-API (looked up in the host
// at load time; a function newer than the addon's NAPI_VERSION only as a weak import), libSystem (each symbol present in libSystem's stub for that processor) and
// libc++ (each symbol defined by libc++, read from an archive of it built for the target).
//
//   node scripts/check-macho.js --arch x86_64 --min 10.15 --tbd libSystem.tbd --libcxx libc++.a FILE
const fs = require('node:fs');

const CPU_TYPES = { 0x01000007: 'x86_64', 0x0100000c: 'arm64' };
const MH_MAGIC_64 = 0xfeedfacf;
const MH_BUNDLE = 8;
const LC = {
  SYMTAB: 0x2,
  LOAD_DYLIB: 0xc,
  DYLD_INFO: 0x22,
  DYLD_INFO_ONLY: 0x80000022,
  LOAD_WEAK_DYLIB: 0x80000018,
  REEXPORT_DYLIB: 0x8000001f,
  LOAD_UPWARD_DYLIB: 0x80000023,
  BUILD_VERSION: 0x32,
  DYLD_EXPORTS_TRIE: 0x80000033,
};
const DYLIB_COMMANDS = new Set([LC.LOAD_DYLIB, LC.LOAD_WEAK_DYLIB, LC.REEXPORT_DYLIB, LC.LOAD_UPWARD_DYLIB]);
const PLATFORM_MACOS = 1;
// Library ordinals of an undefined symbol's n_desc that name no load command.
const FLAT_LOOKUP = 0xfe;
const LIBSYSTEM = '/usr/lib/libSystem.B.dylib';
const EXPORTS = ['_napi_register_module_v1'];

function uleb(buffer, offset) {
  let value = 0;
  let shift = 0;
  let byte;
  do {
    byte = buffer[offset++];
    value += (byte & 0x7f) * 2 ** shift;
    shift += 7;
  } while (byte & 0x80);
  return [value, offset];
}

function cString(buffer, offset) {
  const end = buffer.indexOf(0, offset);
  return buffer.toString('latin1', offset, end < 0 ? buffer.length : end);
}

// "10.15", "11.0" from the nibble-packed form of the load commands.
function versionText(packed) {
  const patch = packed & 0xff;
  return `${packed >>> 16}.${(packed >> 8) & 0xff}${patch ? `.${patch}` : ''}`;
}

// Every name the export trie at `start` holds.
function exportNames(buffer, start, size) {
  const names = [];
  const visit = (offset, prefix, depth) => {
    if (depth > 256 || offset >= start + size) throw new Error('malformed export trie');
    let terminalSize;
    [terminalSize, offset] = uleb(buffer, offset);
    if (terminalSize > 0) names.push(prefix);
    offset += terminalSize;
    const children = buffer[offset++];
    for (let i = 0; i < children; i++) {
      const label = cString(buffer, offset);
      offset += Buffer.byteLength(label, 'latin1') + 1;
      let child;
      [child, offset] = uleb(buffer, offset);
      visit(start + child, prefix + label, depth + 1);
    }
  };
  if (size > 0) visit(start, '', 0);
  return names.sort();
}

// What the checks need of one 64-bit little-endian Mach-O image: its processor, file type,
// platform and versions, the libraries it loads, its exports, and its symbol table's external
// symbols (the undefined ones with the library each is bound to).
function parseMachO(buffer) {
  if (buffer.length < 32 || buffer.readUInt32LE(0) !== MH_MAGIC_64) throw new Error('not a 64-bit Mach-O file');
  const image = {
    arch: CPU_TYPES[buffer.readUInt32LE(4)] ?? `cpu ${buffer.readUInt32LE(4)}`,
    fileType: buffer.readUInt32LE(12),
    platform: null,
    minos: null,
    sdk: null,
    libraries: [],
    exports: [],
    defined: [],
    imports: [],
  };
  const ncmds = buffer.readUInt32LE(16);
  let symtab = null;
  let offset = 32;
  for (let i = 0; i < ncmds; i++) {
    const cmd = buffer.readUInt32LE(offset);
    const size = buffer.readUInt32LE(offset + 4);
    if (DYLIB_COMMANDS.has(cmd)) {
      image.libraries.push(cString(buffer, offset + buffer.readUInt32LE(offset + 8)));
    } else if (cmd === LC.SYMTAB) {
      symtab = [8, 12, 16, 20].map((field) => buffer.readUInt32LE(offset + field));
    } else if (cmd === LC.DYLD_INFO || cmd === LC.DYLD_INFO_ONLY) {
      image.exports = exportNames(buffer, buffer.readUInt32LE(offset + 40), buffer.readUInt32LE(offset + 44));
    } else if (cmd === LC.DYLD_EXPORTS_TRIE) {
      image.exports = exportNames(buffer, buffer.readUInt32LE(offset + 8), buffer.readUInt32LE(offset + 12));
    } else if (cmd === LC.BUILD_VERSION) {
      image.platform = buffer.readUInt32LE(offset + 8);
      image.minos = versionText(buffer.readUInt32LE(offset + 12));
      image.sdk = versionText(buffer.readUInt32LE(offset + 16));
    }
    offset += size;
  }
  if (symtab) {
    const [symoff, nsyms, stroff] = symtab;
    for (let i = 0; i < nsyms; i++) {
      const entry = symoff + i * 16;
      const type = buffer[entry + 4];
      // Debugger entries and symbols private to the image are nobody else's business.
      if (type & 0xe0 || !(type & 0x01)) continue;
      const name = cString(buffer, stroff + buffer.readUInt32LE(entry));
      const desc = buffer.readUInt16LE(entry + 6);
      if ((type & 0x0e) === 0) {
        const ordinal = (desc >> 8) & 0xff;
        const library = ordinal === FLAT_LOOKUP ? null : image.libraries[ordinal - 1] ?? `ordinal ${ordinal}`;
        image.imports.push({ name, library, weak: (desc & 0x40) !== 0 });
      } else {
        image.defined.push(name);
      }
    }
  }
  return image;
}

// The external symbols the Mach-O objects of an ar archive define: what the library provides.
function archiveDefinitions(buffer) {
  if (buffer.toString('latin1', 0, 8) !== '!<arch>\n') throw new Error('not an ar archive');
  const names = new Set();
  let offset = 8;
  while (offset + 60 <= buffer.length) {
    const header = buffer.toString('latin1', offset, offset + 60);
    const size = Number(header.slice(48, 58).trim());
    let data = offset + 60;
    const bsdName = /^#1\/(\d+)/.exec(header);
    if (bsdName) data += Number(bsdName[1]);
    // Symbol indexes and name tables are members too; only objects are read.
    if (data + 4 <= buffer.length && buffer.readUInt32LE(data) === MH_MAGIC_64) {
      const end = offset + 60 + size;
      for (const name of parseMachO(buffer.subarray(data, end)).defined) names.add(name);
    }
    offset += 60 + size + (size % 2);
  }
  return names;
}

// The symbols a text-based stub (.tbd, version 4) gives `arch`, from the library and every
// library it re-exports (their documents follow in the same file).
function tbdSymbols(text, arch) {
  const names = new Set();
  const target = `${arch}-macos`;
  let section = null;
  let targets = [];
  const pattern = /^(\w[\w-]*):|\b(targets|symbols|weak-symbols|thread-local-symbols):\s*\[([^\]]*)\]/gm;
  for (const [, heading, key, list] of text.matchAll(pattern)) {
    if (heading) {
      section = heading;
      continue;
    }
    const items = list.split(',').map((item) => item.trim().replace(/^'(.*)'$/, '$1')).filter(Boolean);
    if (key === 'targets') targets = items;
    else if ((section === 'exports' || section === 'reexports') && targets.includes(target)) {
      for (const name of items) names.add(name);
    }
  }
  return names;
}

// The faults of a parsed bundle, as lines a person can act on; none when it passes.
function checkBundle(image, { arch, min, libSystem, libcxx, nodeApi, napiVersion }) {
  const problems = [];
  if (image.arch !== arch) problems.push(`built for ${image.arch}, not ${arch}`);
  if (image.fileType !== MH_BUNDLE) problems.push(`file type ${image.fileType}, not a bundle`);
  if (image.platform !== PLATFORM_MACOS) problems.push(`platform ${image.platform}, not macOS`);
  if (image.minos !== min) problems.push(`deployment target ${image.minos}, not ${min}`);
  for (const library of image.libraries) {
    if (library !== LIBSYSTEM) problems.push(`loads ${library}`);
  }
  if (image.exports.join() !== EXPORTS.join()) problems.push(`exports ${image.exports.join(', ') || 'nothing'}`);
  // A symbol table misread would leave nothing to check.
  if (!image.imports.some(({ name }) => nodeApi.has(name))) problems.push('imports no Node-API function');
  for (const { name, library, weak } of image.imports) {
    if (library === LIBSYSTEM) {
      if (!libSystem.has(name)) problems.push(`imports ${name} from libSystem, whose stub lacks it`);
    } else if (library === null) {
      if (nodeApi.has(name)) {
        // A function newer than the version the addon is built for is taken where the host has it.
        const version = nodeApi.get(name);
        if (version > napiVersion && !weak) problems.push(`needs ${name} (Node-API ${version}) from every host`);
      } else if (!libcxx.has(name)) {
        problems.push(`looks up ${name}, neither Node-API nor libc++`);
      }
    } else {
      problems.push(`imports ${name} from ${library}`);
    }
  }
  return problems;
}

// Node-API's functions as Mach-O names (with the leading underscore), each with the version
// that brought it.
function nodeApiSymbols() {
  const { symbols } = require('node-api-headers');
  const names = new Map();
  const versions = Object.keys(symbols).map((key) => Number(key.slice(1))).sort((a, b) => a - b);
  for (const version of versions) {
    for (const list of Object.values(symbols[`v${version}`])) {
      for (const name of list) if (!names.has(`_${name}`)) names.set(`_${name}`, version);
    }
  }
  return names;
}

// How many imports of each kind, for the report.
function importSummary(image, nodeApi) {
  const count = { nodeApi: 0, libSystem: 0, libcxx: 0 };
  for (const { name, library } of image.imports) {
    if (library === LIBSYSTEM) count.libSystem++;
    else if (nodeApi.has(name)) count.nodeApi++;
    else count.libcxx++;
  }
  return `${image.imports.length} imports: ${count.nodeApi} Node-API, ${count.libSystem} libSystem, ${count.libcxx} libc++`;
}

module.exports = { parseMachO, archiveDefinitions, tbdSymbols, checkBundle, nodeApiSymbols, exportNames };

if (require.main === module) {
  const { parseArgs } = require('node:util');
  const { values, positionals } = parseArgs({
    options: {
      arch: { type: 'string' },
      min: { type: 'string' },
      tbd: { type: 'string' },
      libcxx: { type: 'string' },
      'napi-version': { type: 'string', default: '8' },
    },
    allowPositionals: true,
  });
  if (!values.arch || !values.min || !values.tbd || !values.libcxx || positionals.length !== 1) {
    console.error('usage: check-macho.js --arch ARCH --min VERSION --tbd FILE --libcxx ARCHIVE FILE');
    process.exit(2);
  }
  const [file] = positionals;
  const image = parseMachO(fs.readFileSync(file));
  const nodeApi = nodeApiSymbols();
  const problems = checkBundle(image, {
    arch: values.arch,
    min: values.min,
    libSystem: tbdSymbols(fs.readFileSync(values.tbd, 'latin1'), values.arch),
    libcxx: archiveDefinitions(fs.readFileSync(values.libcxx)),
    nodeApi,
    napiVersion: Number(values['napi-version']),
  });
  if (problems.length > 0) {
    console.error(`check-macho: ${file}:\n${problems.map((line) => `  ${line}`).join('\n')}`);
    process.exit(1);
  }
  console.log(
    `check-macho: ${file}: ok (${image.arch}, macOS ${image.minos}, SDK ${image.sdk}; exports ${image.exports.join(', ')}; ${importSummary(image, nodeApi)})`,
  );
}
