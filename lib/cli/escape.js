'use strict';
// How the command shows names: one entry per line, and every escape can be read back.

// File names and branch names may hold control characters; shown raw they would break the
// one-line-per-entry layout or drive the terminal. The backslash is escaped too, as git's
// quoting does, so that `a\nb` (backslash, n) and a line feed between a and b stay apart.
function printable(text) {
  return text.replace(/[\u0000-\u001f\u007f-\u009f\\]/g, (c) => {
    if (c === '\\') return '\\\\';
    if (c === '\n') return '\\n';
    if (c === '\t') return '\\t';
    if (c === '\r') return '\\r';
    const code = c.charCodeAt(0);
    return code < 0x80 ? `\\x${code.toString(16).padStart(2, '0')}` : `\\u${code.toString(16).padStart(4, '0')}`;
  });
}

const strict = new TextDecoder('utf-8', { fatal: true });

// The length of the UTF-8 sequence that `lead` starts, or 1 for a byte that starts none.
function sequenceLength(lead) {
  if (lead >= 0xf0) return 4;
  if (lead >= 0xe0) return 3;
  if (lead >= 0xc0) return 2;
  return 1;
}

// Gives the text of `bytes` where they are UTF-8, or null where they are not.
function decodeUtf8(bytes) {
  try {
    return strict.decode(bytes);
  } catch {
    return null;
  }
}

// A name as the file system holds it (a Buffer): its UTF-8 parts as printable() shows them,
// each byte that is not part of a valid sequence as \xHH.
function printableBytes(bytes) {
  let out = '';
  let start = 0;
  let i = 0;
  const flush = (end) => {
    if (end > start) out += printable(strict.decode(bytes.subarray(start, end)));
  };
  while (i < bytes.length) {
    const length = sequenceLength(bytes[i]);
    if (decodeUtf8(bytes.subarray(i, i + length)) !== null) {
      i += length;
      continue;
    }
    flush(i);
    out += `\\x${bytes[i].toString(16).padStart(2, '0')}`;
    start = ++i;
  }
  flush(i);
  return out;
}

module.exports = { printable, printableBytes, decodeUtf8 };
