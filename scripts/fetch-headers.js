#!/usr/bin/env node
'use strict';
// `npm pack` in a fresh clone: nothing is installed yet, and the build needs the Node-API headers
// of the node-api-headers package. Installs the dependencies when they cannot be found, with
// scripts off (the package's own install script would build the addon) and without the
// development ones (the benchmarks' rivals).
const { run, root } = require('./build.js');

function headersFound() {
  try {
    require.resolve('node-api-headers', { paths: [root] });
    return true;
  } catch {
    return false;
  }
}

function fetchHeadersIfMissing() {
  if (headersFound()) return;
  console.error('ostrel-git: node-api-headers is not installed; installing the dependencies first');
  // The npm that runs this script, else the one on PATH.
  const npm = process.env.npm_execpath;
  const [command, args] = npm?.endsWith('.js') ? [process.execPath, [npm]] : ['npm', []];
  run(command, [...args, 'install', '--omit=dev', '--ignore-scripts', '--no-audit', '--no-fund']);
}

module.exports = { fetchHeadersIfMissing };

if (require.main === module) fetchHeadersIfMissing();
