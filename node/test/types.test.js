'use strict';
// The type declarations under `strict`, with both TypeScript majors and the four module
// settings programs use: README's examples as written, and the idioms that must (or must not)
// narrow a result.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { execFile } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { root } = require('./fixtures.js');
const { readmeExamples, project } = require('./readme_examples.js');

const COMPILERS = [
  { name: 'TypeScript 5', tsc: path.join(root, 'node_modules', 'typescript', 'bin', 'tsc') },
  { name: 'TypeScript 7', tsc: path.join(root, 'node_modules', 'typescript-7', 'bin', 'tsc') },
];

// `skips`: the examples a project of that setting cannot hold: TypeScript compiles every file
// to CommonJS under `commonjs`, where an ES module's top-level await is refused, and `bundler`
// output is ES modules, where `import x = require()` is.
const SETTINGS = [
  { module: 'commonjs', options: { module: 'commonjs' }, skips: ['.mjs', '.mts'] },
  { module: 'node16', options: { module: 'node16' }, skips: [] },
  { module: 'nodenext', options: { module: 'nodenext' }, skips: [] },
  { module: 'bundler', options: { module: 'esnext', moduleResolution: 'bundler' }, skips: ['.cts'] },
];

const FIXTURES = path.join(__dirname, 'fixtures', 'types');

function compile(tsc, dir) {
  return new Promise((resolve) => {
    execFile(process.execPath, [tsc, '-p', dir], { encoding: 'utf8' }, (error, stdout, stderr) =>
      resolve({ status: error ? error.code : 0, output: stdout + stderr }),
    );
  });
}

const examples = readmeExamples();

it('README marks its examples, each for one module system', () => {
  const kinds = new Set(examples.map(({ name }) => path.extname(name)));
  for (const kind of ['.cjs', '.mjs', '.ts', '.cts']) assert.ok(kinds.has(kind), `an example in ${kind}`);
  assert.equal(new Set(examples.map(({ name }) => name)).size, examples.length, 'names are unique');
});

for (const { name, tsc } of COMPILERS) {
  describe(name, { skip: !fs.existsSync(tsc) && `needs ${path.relative(root, tsc)}` }, () => {
    for (const { module, options, skips } of SETTINGS) {
      it(`checks README's examples and the narrowing idioms under module ${module}`, async (t) => {
        const files = {};
        for (const example of examples) {
          if (!skips.includes(path.extname(example.name))) files[example.name] = example.source;
        }
        for (const fixture of fs.readdirSync(FIXTURES)) files[fixture] = fs.readFileSync(path.join(FIXTURES, fixture), 'utf8');
        const compilerOptions = {
          strict: true,
          noEmit: true,
          allowJs: true,
          checkJs: true,
          target: 'es2022',
          lib: ['es2022'],
          types: [],
          ...options,
        };
        const dir = project(t, files);
        fs.writeFileSync(path.join(dir, 'tsconfig.json'), JSON.stringify({ compilerOptions, files: Object.keys(files) }));
        const { status, output } = await compile(tsc, dir);
        assert.equal(output, '');
        assert.equal(status, 0);
      });
    }
  });
}
