'use strict';
// The examples of README.md, found by the `<!-- example: NAME -->` line before each fence, and
// a project directory in which `ostrel-git` is this checkout, for checking and running them.
const fs = require('node:fs');
const path = require('node:path');
const { root, tempDir } = require('./fixtures.js');

const MARKED = /^<!-- example: (\S+) -->\n```(\w+)\n([\s\S]*?)^```$/gm;

// [{ name, source }] in README order; NAME's extension says which module system it is
// written for (.cjs, .mjs, .ts, .cts).
function readmeExamples() {
  const text = fs.readFileSync(path.join(root, 'README.md'), 'utf8');
  return [...text.matchAll(MARKED)].map(([, name, , source]) => ({ name, source }));
}

// A temporary directory holding `files` ({ name: text }) and node_modules/ostrel-git, a
// link to this checkout, so that the package resolves as an installed one does.
function project(t, files) {
  const dir = tempDir(t, 'ostrel-git-project-');
  fs.mkdirSync(path.join(dir, 'node_modules'));
  fs.symlinkSync(root, path.join(dir, 'node_modules', 'ostrel-git'), 'dir');
  for (const [name, text] of Object.entries(files)) fs.writeFileSync(path.join(dir, name), text);
  return dir;
}

module.exports = { readmeExamples, project };
