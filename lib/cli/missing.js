'use strict';
// The module says "no longer exists" of every missing worktree, also of a directory that was
// never there; the listing says what is the case when it prints.
const fs = require('node:fs');

// Gives 'does not exist' or 'is not a directory' for `directory`, or null when it is a
// directory again (created since the read), so the read's own message stands.
function missingReason(directory, { stat = fs.statSync } = {}) {
  try {
    return stat(directory).isDirectory() ? null : 'is not a directory';
  } catch (error) {
    if (error.code === 'ENOTDIR') return 'is not a directory';
    return error.code === 'ENOENT' ? 'does not exist' : null;
  }
}

// A listing row; a missing worktree's says why in the command's own words. `later` is for a
// worktree that was there before (a --watch update after the first).
function listingRow(directory, result, { later = false } = {}) {
  if (result.error?.kind !== 'missing_worktree') return { directory, result };
  const message = later ? 'no longer exists' : missingReason(directory);
  return message === null ? { directory, result } : { directory, result, message };
}

module.exports = { missingReason, listingRow };
