'use strict';
// The watch layer's clock rules, as pure functions of what a worktree's reads have shown.

const QUIET_MS = 100; // read once events have stopped this long
const MAX_WAIT_MS = 1000; // but no later than this after the first unread event
const MIN_REST_MS = 250;
const SAFETY_READ_MS = 5 * 60 * 1000; // inotify overflows are dropped without a word
const POLL_MIN_MS = 2000;
const POLL_MAX_MS = 30000;
const POLL_BACKOFF = 1.5;
const POLL_CEILING_MS = 60000;
const WATCH_RETRY_MS = 60000;
// The first read waits this long at most for the set-up walk, which runs on libuv's pool: an
// application may hold all of its threads.
const SETUP_WAIT_MS = 2000;

const clamp = (value, low, high) => Math.min(high, Math.max(low, value));

// When a read of events first seen at `firstAt`, last seen at `lastAt`, is due.
function coalescedDue(firstAt, lastAt) {
  return Math.min(lastAt + QUIET_MS, firstAt + MAX_WAIT_MS);
}

// How long a worktree waits after a read before its next one may start.
function restAfter(readMs) {
  return Math.max(MIN_REST_MS, 2 * readMs);
}

// The polling interval after a read that took `readMs`: the base after a change, else the
// previous interval stretched.
function nextPollInterval(previousMs, readMs, changed) {
  if (changed || previousMs === undefined) return clamp(20 * readMs, POLL_MIN_MS, POLL_MAX_MS);
  return Math.min(POLL_CEILING_MS, previousMs * POLL_BACKOFF);
}

module.exports = {
  QUIET_MS,
  MAX_WAIT_MS,
  MIN_REST_MS,
  SAFETY_READ_MS,
  POLL_MIN_MS,
  POLL_MAX_MS,
  POLL_CEILING_MS,
  WATCH_RETRY_MS,
  SETUP_WAIT_MS,
  coalescedDue,
  restAfter,
  nextPollInterval,
};
