'use strict';
// ostrel-git --watch: the directories' lines once, then again at every change, until the
// signal ends it.
const { printable, formatListing, useColor } = require('./format.js');

const describeMode = ({ directory, mode, reason }) =>
  mode === 'polling'
    ? `ostrel-git: ${printable(directory)}: polling (${reason})\n`
    : `ostrel-git: ${printable(directory)}: watching again\n`;

// Resolves with 0 once `signal` aborts. `watchWorktrees` is the group factory, `read` the
// module's readWorktreeState; `env` goes to every read.
async function watchCommand({ directories, options, env, stdout, stderr, signal, read, watchWorktrees }) {
  const group = watchWorktrees({ environment: env, signal, read });
  const color = useColor(stdout, env);
  group.on('mode', (change) => stderr.write(describeMode(change)));
  group.on('update', ({ directory, result, cause, source }) => {
    if (options.json) stdout.write(`${JSON.stringify({ directory, cause, source, ...result })}\n`);
    else stdout.write(formatListing([{ directory, result }], { color, paths: options.paths }));
  });
  const closed = new Promise((resolve) => group.once('close', resolve));
  for (const directory of directories) group.add(directory);
  await closed;
  return 0;
}

module.exports = { watchCommand };
