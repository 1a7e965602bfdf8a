'use strict';
// ostrel-git --watch: the directories' lines once, then again at every change, until the
// signal ends it.
const path = require('node:path');
const { formatListing, useColor } = require('./format.js');
const { printable } = require('./escape.js');
const { boundResult } = require('./bound.js');
const { listingRow } = require('./missing.js');

// The group names each worktree by its absolute path; the command prints it as given, as
// the reads without --watch do. Repeats are gone by now, so no two share a path.
function givenNames(directories) {
  return new Map(directories.map((directory) => [path.resolve(directory), directory]));
}

// Resolves with 0 once `signal` aborts. `watchWorktrees` is the group factory, `read` the
// module's readWorktreeState; `env` goes to every read. `jsonLine(directory, result, stderr)`
// gives a line or null.
async function watchCommand({ directories, options, env, stdout, stderr, signal, read, watchWorktrees, jsonLine }) {
  const group = watchWorktrees({ environment: env, signal, read });
  const color = useColor(stdout, env);
  const given = givenNames(directories);
  const shown = (directory) => given.get(directory) ?? directory;
  group.on('mode', ({ directory, mode, reason }) => {
    const name = printable(shown(directory));
    stderr.write(mode === 'polling' ? `ostrel-git: ${name}: polling (${reason})\n` : `ostrel-git: ${name}: watching again\n`);
  });
  group.on('update', ({ directory, result, previous, cause, source }) => {
    const name = shown(directory);
    const bounded = boundResult(result);
    if (options.json) {
      const line = jsonLine(name, { cause, source, ...bounded }, stderr);
      if (line !== null) stdout.write(line);
    } else {
      const row = listingRow(name, bounded, { later: previous !== undefined });
      stdout.write(formatListing([row], { color, paths: options.paths }));
    }
  });
  const closed = new Promise((resolve) => group.once('close', resolve));
  for (const directory of directories) group.add(directory);
  await closed;
  return 0;
}

module.exports = { watchCommand };
