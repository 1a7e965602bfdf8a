'use strict';
// What readWorktreeState hands to git, read from the module's own source at bench start so
// that the bench runs the same command with the same environment: the git arguments, the
// names dropped from the caller's environment and the pairs appended after them. A source
// that no longer has the shape parsed here stops the bench instead of measuring another
// command.

const fs = require('node:fs');
const path = require('node:path');

const GIT_DIR = path.resolve(__dirname, '..', 'core', 'src', 'git');

function fail(file, what) {
  throw new Error(`bench/contract.js: cannot read ${what} from ${file}; update the parser to the source`);
}

function stringLiterals(text) {
  return [...text.matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((m) => JSON.parse(`"${m[1]}"`));
}

// `std::array<T, N> name = {...}`: the body's string literals, checked against N.
function arrayOf(text, file, name) {
  const m = new RegExp(`std::array<[^;]*?,\\s*(\\d+)>\\s+${name}\\s*=\\s*\\{(.*?)\\};`, 's').exec(text);
  if (!m) fail(file, name);
  return { size: Number(m[1]), literals: stringLiterals(m[2]) };
}

function parseContract(envHeader, envSource, files = { header: 'env.h', source: 'env.cpp' }) {
  const args = arrayOf(envHeader, files.header, 'git_status_args');
  if (args.literals.length !== args.size || args.literals[0] !== 'git') fail(files.header, 'git_status_args');

  const forced = arrayOf(envHeader, files.header, 'forced_git_env');
  if (forced.literals.length !== 2 * forced.size) fail(files.header, 'forced_git_env');
  const forcedPairs = [];
  for (let i = 0; i < forced.literals.length; i += 2) forcedPairs.push([forced.literals[i], forced.literals[i + 1]]);

  const scrubbed = arrayOf(envSource, files.source, 'kScrubbedNames');
  if (scrubbed.literals.length !== scrubbed.size) fail(files.source, 'kScrubbedNames');

  // GIT_CONFIG_KEY_<n> and GIT_CONFIG_VALUE_<n>: the prefixes the numbered-name test takes.
  const numbered = /is_numbered_config_name[^{]*\{(.*?)\n\}/s.exec(envSource);
  const prefixes = numbered ? stringLiterals(numbered[1]).filter((s) => s.endsWith('_')) : [];
  if (prefixes.length === 0) fail(files.source, 'the numbered config prefixes');

  return {
    gitArgs: args.literals.slice(1),
    forcedEnv: forcedPairs,
    scrubbedNames: scrubbed.literals,
    numberedPrefixes: prefixes,
  };
}

function loadContract(dir = GIT_DIR) {
  const header = path.join(dir, 'env.h');
  const source = path.join(dir, 'env.cpp');
  return parseContract(fs.readFileSync(header, 'utf8'), fs.readFileSync(source, 'utf8'), { header, source });
}

// The test the module applies to a caller's name (ASCII case-insensitive). Names that are
// not valid UTF-8 cannot occur in process.env, so that exception is left out.
function isScrubbed(contract, name) {
  const upper = name.replace(/[a-z]/g, (c) => c.toUpperCase());
  if (contract.scrubbedNames.includes(upper)) return true;
  return contract.numberedPrefixes.some((p) => upper.length > p.length && upper.startsWith(p) &&
    /^[0-9]+$/.test(upper.slice(p.length)));
}

const CONTRACT = loadContract();

module.exports = { CONTRACT, GIT_DIR, parseContract, loadContract, isScrubbed };
