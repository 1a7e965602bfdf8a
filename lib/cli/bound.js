'use strict';
// What the command prints of a failed read's texts. git's standard error holds whatever its
// hooks and filters wrote, up to the module's 256 MiB; printed whole it fills the terminal, and
// as JSON it can pass the engine's longest string, which would stop every later line.

// The end of standard error is kept: it holds git's own last words, after a hook's noise.
const STDERR_KEPT = 64 * 1024;
// The message is the first line of standard error: a hook's line can be as long as all of it.
const MESSAGE_KEPT = 1024;

const isHighSurrogate = (code) => code >= 0xd800 && code <= 0xdbff;
const isLowSurrogate = (code) => code >= 0xdc00 && code <= 0xdfff;

// The first `limit` characters of `text`, never ending inside a surrogate pair.
function keepStart(text, limit) {
  if (text.length <= limit) return text;
  const end = isHighSurrogate(text.charCodeAt(limit - 1)) ? limit - 1 : limit;
  return text.slice(0, end);
}

// The last `limit` characters of `text`, never starting inside a surrogate pair.
function keepEnd(text, limit) {
  if (text.length <= limit) return text;
  const start = text.length - limit;
  return text.slice(isLowSurrogate(text.charCodeAt(start)) ? start + 1 : start);
}

// Gives `result` itself when its texts are short; else a copy whose error keeps the first
// MESSAGE_KEPT characters of `message` and the last STDERR_KEPT of `stderr`, with
// `messageCut` and `stderrCut` saying how many characters each lost. Keys keep their order.
function boundResult(result) {
  const { error } = result;
  if (!error || (error.message.length <= MESSAGE_KEPT && error.stderr.length <= STDERR_KEPT)) return result;
  const bounded = {};
  for (const [key, value] of Object.entries(error)) {
    if (key === 'message' || key === 'stderr') {
      const kept = key === 'message' ? keepStart(value, MESSAGE_KEPT) : keepEnd(value, STDERR_KEPT);
      bounded[key] = kept;
      if (kept.length < value.length) bounded[`${key}Cut`] = value.length - kept.length;
    } else bounded[key] = value;
  }
  return { error: bounded };
}

module.exports = { boundResult, STDERR_KEPT, MESSAGE_KEPT };
