'use strict';
// README's examples run as written, each in its module system, against a repository made for
// the run: each must end by itself (the watch example at Ctrl-C) and print what it says.
const { it } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const ts = require('typescript');
const { tempDir, gitEnv, makeRepo, fakeGit, waitFor } = require('./fixtures.js');
const { readmeExamples, project } = require('./readme_examples.js');

// TypeScript examples run as TypeScript 5 compiles them to CommonJS without esModuleInterop,
// the setting where the default import would not work.
function runnable({ name, source }) {
  if (!/\.c?ts$/.test(name)) return { name, source };
  const { outputText } = ts.transpileModule(source, {
    compilerOptions: { module: ts.ModuleKind.CommonJS, target: ts.ScriptTarget.ES2022, esModuleInterop: false },
  });
  return { name: name.replace(/\.c?ts$/, '.cjs'), source: outputText };
}

function start(file, { cwd, env }) {
  const child = spawn(process.execPath, [file], { cwd, env, stdio: ['ignore', 'pipe', 'pipe'] });
  const output = { stdout: '', stderr: '' };
  child.stdout.on('data', (chunk) => (output.stdout += chunk));
  child.stderr.on('data', (chunk) => (output.stderr += chunk));
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  return { child, output, exited };
}

// What each example prints for a repository on `main` with one untracked file, new.txt.
// `interrupt`: the example runs until Ctrl-C, sent once its output is complete.
const EXPECTED = {
  'first.cjs': { stdout: "main 1 [ 'new.txt' ]\n" },
  'api.mjs': { stdout: '1\ntrue\n' },
  'serialise.mjs': { stdout: (repo, text) => assert.deepEqual(JSON.parse(text).state.paths, ['new.txt']) },
  'narrowing.ts': { stdout: 'main: 1 dirty\n' },
  'commonjs.cts': { stdout: '1\n' },
  'watch.mjs': { stdout: (repo) => `${repo} initial events 1\n${repo} [ 'new.txt' ]\n`, interrupt: true },
};

const examples = readmeExamples();

it('every README example has its expected output here', () => {
  assert.deepEqual(examples.map(({ name }) => name).sort(), Object.keys(EXPECTED).sort());
});

for (const example of examples) {
  const expected = EXPECTED[example.name];
  it(`runs ${example.name} as written`, { skip: !expected && 'no expected output' }, async (t) => {
    const base = tempDir(t);
    const env = { ...gitEnv(base), PATH: process.env.PATH };
    const repo = makeRepo(path.join(base, 'repo'), env, { 'tracked.txt': 'one\n' });
    fs.writeFileSync(path.join(repo, 'new.txt'), 'new\n');
    const { name, source } = runnable(example);
    const dir = project(t, { [name]: source });
    const want = typeof expected.stdout === 'function' ? expected.stdout : () => expected.stdout;
    const { child, output, exited } = start(path.join(dir, name), { cwd: repo, env });
    t.after(() => child.kill('SIGKILL'));
    if (expected.interrupt) {
      const done = () => output.stdout === want(repo);
      assert.ok(await waitFor(done, { timeout: 30000 }), output.stdout + output.stderr);
      child.kill('SIGINT');
    }
    const { code, signal } = await exited;
    assert.equal(output.stderr, '');
    assert.deepEqual({ code, signal }, { code: 0, signal: null });
    const text = want(repo, output.stdout);
    if (typeof text === 'string') assert.equal(output.stdout, text);
  });
}

it('serialise.mjs keeps a failed read small, however much git wrote to stderr', async (t) => {
  const example = examples.find(({ name }) => name === 'serialise.mjs');
  const base = tempDir(t);
  // A hook's megabytes on one line: the message is as long as the whole of stderr.
  const git = fakeGit(t, "head -c 3000000 /dev/zero | tr '\\0' x >&2\nexit 1");
  const dir = project(t, { [example.name]: example.source });
  const { output, exited } = start(path.join(dir, example.name), { cwd: base, env: { PATH: git } });
  assert.deepEqual(await exited, { code: 0, signal: null });
  const { error } = JSON.parse(output.stdout);
  assert.deepEqual([error.kind, error.exitCode, error.message.length, error.stderr.length], ['failed', 1, 1024, 65536]);
});
