'use strict';
// The check of the macOS bundle the Linux cross build links: it reads Mach-O, ar and .tbd files
// itself, so a misread file must fail it rather than pass it empty.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { parseMachO, archiveDefinitions, tbdSymbols, checkBundle, nodeApiSymbols } = require('../../scripts/check-macho.js');

const LIBSYSTEM = '/usr/lib/libSystem.B.dylib';

function uleb(value) {
  const bytes = [];
  do {
    let byte = value & 0x7f;
    value >>>= 7;
    if (value) byte |= 0x80;
    bytes.push(byte);
  } while (value);
  return Buffer.from(bytes);
}

// An export trie of `names`, with shared prefixes on common edges as ld64 writes them (one
// level of sharing: enough to make the reader follow edges and offsets).
function exportTrie(names) {
  const groups = new Map();
  for (const name of names) {
    const edge = name.slice(0, 6);
    groups.set(edge, [...(groups.get(edge) ?? []), name.slice(6)]);
  }
  const info = Buffer.concat([uleb(0), uleb(0x1000)]);  // flags, address
  const terminal = Buffer.concat([uleb(info.length), info, Buffer.from([0])]);
  // Root, then per group a node with a child per rest, then one terminal node each.
  const layout = [];
  const rootEdges = [...groups.keys()];
  const size = (parts) => parts.reduce((n, p) => n + p.length, 0);
  // Offsets are small (one uleb byte), so each node's size is known before its children's places.
  const nodeSize = (labels) => 2 + size(labels.map((label) => Buffer.from(label + '\0'))) + labels.length;
  let offset = nodeSize(rootEdges);
  const groupOffsets = rootEdges.map((edge) => {
    const at = offset;
    offset += nodeSize(groups.get(edge));
    return at;
  });
  const leafOffsets = rootEdges.map((edge) => groups.get(edge).map(() => (offset += terminal.length) - terminal.length));
  const node = (labels, offsets) =>
    Buffer.concat([
      Buffer.from([0, labels.length]),
      ...labels.map((label, i) => Buffer.concat([Buffer.from(label + '\0'), uleb(offsets[i])])),
    ]);
  layout.push(node(rootEdges, groupOffsets));
  rootEdges.forEach((edge, i) => layout.push(node(groups.get(edge), leafOffsets[i])));
  for (const rests of groups.values()) for (const _ of rests) layout.push(terminal);
  return Buffer.concat(layout);
}

// A 64-bit Mach-O image as lld writes a bundle: libraries, build version, export trie, symbols.
// Each symbol is { name, defined } or { name, ordinal, weak }.
function machO({ cpu = 0x01000007, fileType = 8, minos = 0x000a0f00, libraries = [LIBSYSTEM], exports = [], symbols = [] }) {
  const commands = [];
  const dylib = (name) => {
    const text = Buffer.from(name + '\0');
    const body = Buffer.alloc(24 + Math.ceil(text.length / 8) * 8);
    body.writeUInt32LE(0xc, 0);
    body.writeUInt32LE(body.length, 4);
    body.writeUInt32LE(24, 8);
    text.copy(body, 24);
    return body;
  };
  for (const name of libraries) commands.push(dylib(name));
  const build = Buffer.alloc(24);
  build.writeUInt32LE(0x32, 0);
  build.writeUInt32LE(24, 4);
  build.writeUInt32LE(1, 8);
  build.writeUInt32LE(minos, 12);
  build.writeUInt32LE(0x000d0000, 16);
  commands.push(build);
  const info = Buffer.alloc(48);
  info.writeUInt32LE(0x80000022, 0);
  info.writeUInt32LE(48, 4);
  commands.push(info);
  const symtab = Buffer.alloc(24);
  symtab.writeUInt32LE(0x2, 0);
  symtab.writeUInt32LE(24, 4);
  commands.push(symtab);
  // A local symbol and a debugger entry, which the reader must pass over.
  const all = [{ name: '_local', local: true }, { name: 'stab', stab: true }, ...symbols];
  let strings = Buffer.from('\0');
  const entries = all.map((symbol) => {
    const entry = Buffer.alloc(16);
    entry.writeUInt32LE(strings.length, 0);
    strings = Buffer.concat([strings, Buffer.from(symbol.name + '\0')]);
    if (symbol.stab) entry[4] = 0x24;
    else if (symbol.local) entry[4] = 0x0e;
    else if (symbol.defined) entry[4] = 0x0f;
    else {
      entry[4] = 0x01;
      entry.writeUInt16LE((symbol.ordinal << 8) | (symbol.weak ? 0x40 : 0), 6);
    }
    return entry;
  });
  const header = Buffer.alloc(32);
  header.writeUInt32LE(0xfeedfacf, 0);
  header.writeUInt32LE(cpu, 4);
  header.writeUInt32LE(fileType, 12);
  header.writeUInt32LE(commands.length, 16);
  const commandBytes = Buffer.concat(commands);
  header.writeUInt32LE(commandBytes.length, 20);
  const trie = exportTrie(exports);
  const trieAt = 32 + commandBytes.length;
  info.writeUInt32LE(trieAt, 40);
  info.writeUInt32LE(trie.length, 44);
  const symAt = trieAt + trie.length;
  symtab.writeUInt32LE(symAt, 8);
  symtab.writeUInt32LE(entries.length, 12);
  symtab.writeUInt32LE(symAt + 16 * entries.length, 16);
  symtab.writeUInt32LE(strings.length, 20);
  return Buffer.concat([header, Buffer.concat(commands), trie, ...entries, strings]);
}

const FLAT = 0xfe;
const goodImage = {
  exports: ['_napi_register_module_v1'],
  symbols: [
    { name: '_napi_register_module_v1', defined: true },
    { name: '_napi_create_object', ordinal: FLAT },
    { name: '_node_api_create_external_string_latin1', ordinal: FLAT, weak: true },
    { name: '__Znwm', ordinal: FLAT },
    { name: '_write', ordinal: 1 },
  ],
};
const context = {
  arch: 'x86_64',
  min: '10.15',
  libSystem: new Set(['_write', '_kqueue']),
  libcxx: new Set(['__Znwm', '__ZdlPv']),
  nodeApi: nodeApiSymbols(),
  napiVersion: 8,
};

describe('macOS bundle check', () => {
  it('reads what lld writes: exports from the trie, imports with their library and weakness', () => {
    const image = parseMachO(machO({ ...goodImage, exports: ['_napi_register_module_v1', '_napi_other', '_other'] }));
    assert.equal(image.arch, 'x86_64');
    assert.equal(image.minos, '10.15');
    assert.equal(image.sdk, '13.0');
    assert.deepEqual(image.libraries, [LIBSYSTEM]);
    assert.deepEqual(image.exports, ['_napi_other', '_napi_register_module_v1', '_other']);
    assert.deepEqual(image.defined, ['_napi_register_module_v1']);
    assert.deepEqual(image.imports, [
      { name: '_napi_create_object', library: null, weak: false },
      { name: '_node_api_create_external_string_latin1', library: null, weak: true },
      { name: '__Znwm', library: null, weak: false },
      { name: '_write', library: LIBSYSTEM, weak: false },
    ]);
  });

  const cases = [
    { name: 'passes the module entry alone and known imports', image: goodImage, problems: [] },
    {
      name: 'rejects any other export',
      image: { ...goodImage, exports: ['_napi_register_module_v1', '__ZN6ostrel3runEv'] },
      problems: ['exports __ZN6ostrel3runEv, _napi_register_module_v1'],
    },
    {
      name: 'rejects a bundle that exports nothing',
      image: { ...goodImage, exports: [] },
      problems: ['exports nothing'],
    },
    {
      name: 'rejects a libSystem symbol its stub lacks, and a library beyond libSystem',
      image: {
        ...goodImage,
        libraries: [LIBSYSTEM, '/usr/lib/libc++.1.dylib'],
        symbols: [...goodImage.symbols, { name: '_ppoll', ordinal: 1 }, { name: '__ZdlPv', ordinal: 2 }],
      },
      problems: [
        'loads /usr/lib/libc++.1.dylib',
        'imports _ppoll from libSystem, whose stub lacks it',
        '__ZdlPv from /usr/lib/libc++.1.dylib',
      ],
    },
    {
      name: 'rejects a looked-up symbol that is neither Node-API nor libc++',
      image: { ...goodImage, symbols: [...goodImage.symbols, { name: '_uv_default_loop', ordinal: FLAT }] },
      problems: ['looks up _uv_default_loop, neither Node-API nor libc++'],
    },
    {
      name: 'rejects a Node-API function newer than the build asks for, unless weak',
      image: {
        ...goodImage,
        symbols: goodImage.symbols.map((s) => (s.weak ? { ...s, weak: false } : s)),
      },
      problems: ['needs _node_api_create_external_string_latin1 (Node-API 10) from every host'],
    },
    {
      name: 'rejects an image with no Node-API import, as a misread symbol table would give',
      image: { ...goodImage, symbols: goodImage.symbols.filter((s) => s.defined || s.ordinal === 1) },
      problems: ['imports no Node-API function'],
    },
    {
      name: 'rejects another processor, file type and deployment target',
      image: { ...goodImage, cpu: 0x0100000c, fileType: 6, minos: 0x000b0000 },
      problems: ['built for arm64, not x86_64', 'file type 6, not a bundle', 'deployment target 11.0, not 10.15'],
    },
  ];
  for (const { name, image, problems } of cases) {
    it(name, () => {
      const found = checkBundle(parseMachO(machO(image)), context);
      assert.equal(found.length, problems.length, found.join('\n'));
      problems.forEach((problem, i) => assert.ok(found[i].endsWith(problem), `${found[i]} / ${problem}`));
    });
  }

  it('takes from a stub only what it exports for the processor', () => {
    const text = `--- !tapi-tbd
tbd-version:     4
targets:         [ x86_64-macos, arm64-macos ]
install-name:    '/usr/lib/libSystem.B.dylib'
exports:
  - targets:         [ x86_64-macos, arm64-macos ]
    symbols:         [ _write, _kqueue,
                       '_$ld$hide$os10.4$_x' ]
  - targets:         [ arm64-macos ]
    symbols:         [ _arm64_only ]
    weak-symbols:    [ _weakly ]
undefineds:
  - targets:         [ x86_64-macos, arm64-macos ]
    symbols:         [ _needed_elsewhere ]
--- !tapi-tbd
tbd-version:     4
targets:         [ x86_64-macos, arm64-macos ]
install-name:    '/usr/lib/system/libsystem_kernel.dylib'
reexports:
  - targets:         [ x86_64-macos ]
    thread-local-symbols: [ _tlv ]
...
`;
    assert.deepEqual([...tbdSymbols(text, 'x86_64')].sort(), ['_$ld$hide$os10.4$_x', '_kqueue', '_tlv', '_write']);
    assert.deepEqual([...tbdSymbols(text, 'arm64')].sort(), [
      '_$ld$hide$os10.4$_x',
      '_arm64_only',
      '_kqueue',
      '_weakly',
      '_write',
    ]);
  });

  it('takes the definitions of every object in an archive, past its index and long names', () => {
    const member = (name, data) => {
      const header = Buffer.from(
        `${name.padEnd(16)}${'0'.padEnd(12)}${'0'.padEnd(6)}${'0'.padEnd(6)}${'644'.padEnd(8)}${String(data.length).padEnd(10)}\`\n`,
      );
      return Buffer.concat([header, data, Buffer.alloc(data.length % 2)]);
    };
    const object = (symbols) => machO({ fileType: 1, libraries: [], symbols });
    const bsdName = Buffer.from('condition_variable.o\0\0\0\0');
    const archive = Buffer.concat([
      Buffer.from('!<arch>\n'),
      member('/', Buffer.from('\0\0\0\0index')),
      member('new.o/', object([{ name: '__Znwm', defined: true }, { name: '_malloc', ordinal: 0 }])),
      member(`#1/${bsdName.length}`, Buffer.concat([bsdName, object([{ name: '__ZNSt3__118condition_variable10notify_allEv', defined: true }])])),
    ]);
    assert.deepEqual([...archiveDefinitions(archive)].sort(), ['__ZNSt3__118condition_variable10notify_allEv', '__Znwm']);
  });
});
