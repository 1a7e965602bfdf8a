'use strict';
// The ostrel-git command, with its process surroundings passed in so tests can run it in place.
const { parseArgs, USAGE } = require('./args.js');
const { findWorktrees } = require('./walk.js');
const { useColor, printable, formatListing, formatJsonLine } = require('./format.js');
const { createProgress } = require('./progress.js');

// Resolves with the worktrees under every root, or with { failedRoot, error } for a root that
// cannot be read.
async function findAll(roots, progress) {
  const directories = [];
  let skipped = 0;
  for (const root of roots) {
    let found;
    try {
      found = await findWorktrees(root, {
        onProgress: ({ directories: seen, worktrees }) =>
          progress.update(`searching ${printable(root)}: ${seen} directories, ${worktrees} worktrees`),
      });
    } catch (error) {
      return { failedRoot: root, error };
    }
    directories.push(...found.worktrees);
    skipped += found.skipped;
  }
  return { directories, skipped };
}

// Runs the command and resolves with its exit status: 0 when every read gave a state, 1 when
// any gave an error (or, for a binding failure, rejected), 2 for wrong usage or a ROOT that
// cannot be read. `readWorktreeState` is the module's function; `env` goes to every read.
async function run({ argv, env, stdout, stderr, readWorktreeState }) {
  const parsed = parseArgs(argv);
  if (parsed.usageError) {
    stderr.write(`ostrel-git: ${parsed.usageError}\n\n${USAGE}`);
    return 2;
  }
  const { options } = parsed;
  if (options.help) {
    stdout.write(USAGE);
    return 0;
  }

  // Progress goes to stderr only while the walk or the reads of its finds run, and is cleared
  // before anything is written to stdout, which is often the same terminal.
  const progress = createProgress(options.roots.length > 0 ? stderr : {});
  let directories = options.dirs;
  let skipped = 0;
  if (options.roots.length > 0) {
    const walked = await findAll(options.roots, progress);
    if (walked.failedRoot !== undefined) {
      progress.done();
      stderr.write(`ostrel-git: cannot search ${printable(walked.failedRoot)}: ${printable(walked.error.message)}\n`);
      return 2;
    }
    ({ directories, skipped } = walked);
  }

  let settled = 0;
  progress.update(`reading: 0/${directories.length}`);
  // All reads start at once; the module itself bounds how many gits run.
  const outcomes = directories.map((directory) =>
    new Promise((resolve) => resolve(readWorktreeState(directory, env)))
      .then(
        (result) => ({ directory, result }),
        (failure) => ({ directory, failure }),
      )
      .finally(() => progress.update(`reading: ${++settled}/${directories.length}`)),
  );

  let status = 0;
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
      if (report(row)) stdout.write(formatJsonLine(row.directory, row.result));
    }
  } else {
    // The listing's columns need every row before the first line.
    const rows = (await Promise.all(outcomes)).filter(report);
    progress.done();
    stdout.write(formatListing(rows, { color: useColor(stdout, env), paths: options.paths }));
  }
  progress.done();
  if (skipped > 0) stderr.write(`ostrel-git: ${skipped} directories could not be read and were skipped\n`);
  return status;
}

module.exports = { run };
