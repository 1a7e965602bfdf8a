'use strict';
// The ostrel-git command, with its process surroundings passed in so tests can run it in place.
const { parseArgs, USAGE } = require('./args.js');
const { findWorktrees } = require('./walk.js');
const { dropRepeats } = require('./identity.js');
const { useColor, formatListing, formatJsonLine } = require('./format.js');
const { printable, printableBytes } = require('./escape.js');
const { boundResult } = require('./bound.js');
const { listingRow } = require('./missing.js');
const { createProgress } = require('./progress.js');
const { watchCommand } = require('./watch.js');

const VERSION = require('../../package.json').version;

// Resolves with the worktrees under every root and what the walks left out, or with
// { failedRoot, error } for a root that cannot be read. `walk` options go to every walk.
async function findAll(roots, progress, walk) {
  const directories = [];
  const unreadable = [];
  const pseudo = [];
  const undecodable = [];
  for (const root of roots) {
    let found;
    try {
      found = await findWorktrees(root, {
        ...walk,
        onProgress: ({ directories: seen, worktrees }) =>
          progress.update(`searching ${printable(root)}: ${seen} directories, ${worktrees} worktrees`),
      });
    } catch (error) {
      return { failedRoot: root, error };
    }
    directories.push(...found.worktrees);
    unreadable.push(...found.unreadable);
    pseudo.push(...found.pseudo);
    undecodable.push(...found.undecodable);
  }
  return { directories, unreadable, pseudo, undecodable };
}

// Directories whose names are not UTF-8 are named always: the module takes directories as
// text, so no run, with any option, could read them.
const undecodableNotes = (undecodable) =>
  undecodable
    .map(({ parent, name }) => {
      const shown = `${printable(parent)}${parent.endsWith('/') ? '' : '/'}${printableBytes(name)}`;
      return `ostrel-git: cannot read ${shown}: its name is not valid UTF-8\n`;
    })
    .join('');

// What the walks and the removal of repeats left out: named with --verbose, else only counted
// for the directories that could not be read (the rest is as asked).
function notes({ unreadable, pseudo, undecodable, repeats }, verbose) {
  let out = undecodableNotes(undecodable);
  if (!verbose) {
    if (unreadable.length === 0) return out;
    const [count, them] = unreadable.length === 1 ? ['1 directory', 'it'] : [`${unreadable.length} directories`, 'them'];
    return `${out}ostrel-git: skipped ${count} that could not be read (--verbose names ${them})\n`;
  }
  for (const { directory, reason } of unreadable) out += `ostrel-git: could not read ${printable(directory)}: ${printable(reason)}\n`;
  for (const { directory, type } of pseudo) out += `ostrel-git: did not enter ${printable(directory)}: ${type} file system\n`;
  for (const { directory, first } of repeats) out += `ostrel-git: ${printable(directory)} is ${printable(first)}, read once\n`;
  return out;
}

// The JSON line of one read, or null (said on stderr) for a result JSON cannot hold.
function jsonLine(directory, result, stderr) {
  try {
    return formatJsonLine(directory, result);
  } catch (error) {
    stderr.write(`ostrel-git: ${printable(directory)}: cannot print the result: ${printable(String(error?.message ?? error))}\n`);
    return null;
  }
}

// Runs the command and resolves with its exit status: 0 when every read gave a state, 1 when
// any gave an error (or, for a binding failure, rejected), could not be printed, or --find met
// a name that is not UTF-8, 2 for wrong usage or a ROOT that cannot be read.
// `readWorktreeState` is the module's function; `env` goes to every read.
// `walk` holds replacements for the walk's file system calls, for tests. With --watch it
// resolves when the AbortSignal that `interruptSignal()` gives aborts; `watchWorktrees`
// makes the group.
async function run({ argv, env, stdout, stderr, readWorktreeState, walk = {}, interruptSignal, watchWorktrees }) {
  const parsed = parseArgs(argv);
  if (parsed.usageError) {
    stderr.write(`ostrel-git: ${printable(parsed.usageError)}; see ostrel-git --help\n`);
    return 2;
  }
  const { options } = parsed;
  if (options.help) {
    stdout.write(USAGE);
    return 0;
  }
  if (options.version) {
    stdout.write(`ostrel-git ${VERSION}\n`);
    return 0;
  }

  // Progress goes to stderr only while the walk or the reads of its finds run, and is cleared
  // before anything is written to stdout, which is often the same terminal.
  const progress = createProgress(options.roots.length > 0 ? stderr : {});
  let found = { directories: options.dirs, unreadable: [], pseudo: [], undecodable: [] };
  if (options.roots.length > 0) {
    found = await findAll(options.roots, progress, walk);
    if (found.failedRoot !== undefined) {
      progress.done();
      stderr.write(`ostrel-git: cannot search ${printable(found.failedRoot)}: ${printable(found.error.message)}\n`);
      return 2;
    }
  }
  const { unique: directories, repeats } = await dropRepeats(found.directories);
  if (options.watch) {
    progress.done();
    stderr.write(notes({ ...found, repeats }, options.verbose));
    watchWorktrees ??= require('../watch/index.js').watchWorktrees;
    const signal = interruptSignal();
    return watchCommand({ directories, options, env, stdout, stderr, signal, read: readWorktreeState, watchWorktrees, jsonLine });
  }

  let settled = 0;
  progress.update(`reading: 0/${directories.length}`);
  // All reads start at once; the module itself bounds how many gits run. Each result is cut as
  // it arrives, so that the texts of many noisy hooks are not all held until the last read.
  const outcomes = directories.map((directory) =>
    new Promise((resolve) => resolve(readWorktreeState(directory, env)))
      .then(
        (result) => ({ directory, result: boundResult(result) }),
        (failure) => ({ directory, failure }),
      )
      .finally(() => progress.update(`reading: ${++settled}/${directories.length}`)),
  );

  let status = found.undecodable.length > 0 ? 1 : 0;
  const report = ({ directory, result, failure }) => {
    if (failure) {
      stderr.write(`ostrel-git: ${printable(directory)}: ${printable(String(failure?.message ?? failure))}\n`);
      status = 1;
      return false;
    }
    if (result.error) status = 1;
    return true;
  };

  if (options.json) {
    // Lines stream out in argument order as soon as every earlier read is done.
    for (const outcome of outcomes) {
      const row = await outcome;
      progress.done();
      if (!report(row)) continue;
      const line = jsonLine(row.directory, row.result, stderr);
      if (line === null) status = 1;
      else stdout.write(line);
    }
  } else {
    // The listing's columns need every row before the first line.
    const rows = (await Promise.all(outcomes)).filter(report).map(({ directory, result }) => listingRow(directory, result));
    progress.done();
    stdout.write(formatListing(rows, { color: useColor(stdout, env), paths: options.paths }));
  }
  progress.done();
  stderr.write(notes({ ...found, repeats }, options.verbose));
  return status;
}

module.exports = { run };
