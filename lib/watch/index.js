'use strict';
// ostrel-git/watch: keeps the state of many worktrees current on top of readWorktreeState.
const { WorktreeGroup } = require('./group.js');

// Gives a new group; see watch.d.ts for the options and events.
function watchWorktrees(options) {
  return new WorktreeGroup(options);
}

module.exports = { watchWorktrees, WorktreeGroup };
