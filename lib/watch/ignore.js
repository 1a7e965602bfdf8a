'use strict';
// The `ignore` option: which paths inside a worktree are neither watched nor read for.

// Gives a predicate over '/'-separated paths relative to the worktree. Each entry is a name
// without '/' (matches that name at any depth, and all below it), a relative path (that path
// and all below it), or a RegExp (tested against the relative path). A function is used as is.
function compileIgnore(ignore = []) {
  if (typeof ignore === 'function') return (rel) => Boolean(ignore(rel));
  if (!Array.isArray(ignore)) throw new TypeError('The "ignore" option must be an array or a function');
  const names = new Set();
  const prefixes = [];
  const patterns = [];
  for (const entry of ignore) {
    if (entry instanceof RegExp) patterns.push(entry);
    else if (typeof entry === 'string' && entry !== '') {
      const trimmed = entry.replace(/^\.\/|\/+$/g, '');
      if (trimmed.includes('/')) prefixes.push(trimmed);
      else names.add(trimmed);
    } else throw new TypeError('Each "ignore" entry must be a non-empty string or a RegExp');
  }
  return (rel) => {
    if (names.size > 0 && rel.split('/').some((part) => names.has(part))) return true;
    if (prefixes.some((prefix) => rel === prefix || rel.startsWith(`${prefix}/`))) return true;
    return patterns.some((pattern) => pattern.test(rel));
  };
}

// Globs in @parcel/watcher's terms for the names and paths above, so it does not even watch
// them; the predicate still filters its events (it cannot take RegExps or functions).
function ignoreGlobs(ignore = []) {
  if (!Array.isArray(ignore)) return [];
  const globs = [];
  for (const entry of ignore) {
    if (typeof entry !== 'string') continue;
    const trimmed = entry.replace(/^\.\/|\/+$/g, '');
    if (trimmed.includes('/')) globs.push(trimmed, `${trimmed}/**`);
    else globs.push(`**/${trimmed}`, `**/${trimmed}/**`);
  }
  return globs;
}

module.exports = { compileIgnore, ignoreGlobs };
