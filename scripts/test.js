#!/usr/bin/env node
'use strict';
// Runs every test: the C++ tests through CTest, then the JavaScript tests with node --test.
const fs = require('node:fs');
const path = require('node:path');
const { build, run, root } = require('./build.js');

build({ configureArgs: ['-DOSTREL_BUILD_TESTS=ON'] });
run('ctest', ['--test-dir', path.join(root, 'build'), '--output-on-failure', '--parallel', '2']);

const testDir = path.join(root, 'node', 'test');
const files = fs
  .readdirSync(testDir)
  .filter((name) => /\.test\.(c|m)?js$/.test(name))
  .map((name) => path.join(testDir, name));
if (files.length > 0) run(process.execPath, ['--test', ...files]);
