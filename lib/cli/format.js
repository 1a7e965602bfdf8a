'use strict';
// Output formats of ostrel-git: the aligned listing for people and JSON lines for programs.
const { printable } = require('./escape.js');
const { boundResult } = require('./bound.js');

// Not "(initial)": beside --watch's update causes it would read as one.
const NO_HEAD = '(unborn)';
const NO_BRANCH = '(detached)';

const STYLES = { dim: '2', red: '31', green: '32', yellow: '33' };

// Colour only for a terminal, and never when NO_COLOR holds a non-empty value (no-color.org).
function useColor(stream, env) {
  return Boolean(stream.isTTY) && !env.NO_COLOR;
}

function stylist(color) {
  return color ? (style, text) => `\u001b[${STYLES[style]}m${text}\u001b[0m` : (_style, text) => text;
}

// The message of a failed read as bound.js cuts it, saying how much is left out.
function errorText(error) {
  const { message, messageCut } = boundResult({ error }).error;
  return messageCut ? `${message}... (${messageCut} more characters)` : message;
}

// rows: [{ directory, result, message }] in output order, result as readWorktreeState resolved
// it, or as boundResult() cut it; `message`, when given, is shown instead of the error's own.
// A read that succeeded gives "BRANCH  HEAD  DIRTY  DIRECTORY" in aligned columns, followed by
// its paths indented when `paths` is set; a failed one gives "DIRECTORY: KIND: MESSAGE".
// Gives the lines joined, each ending in a line feed.
function formatListing(rows, { color = false, paths = false } = {}) {
  const paint = stylist(color);
  const cells = rows.map(({ directory, result }) => {
    if (!result.state) return null;
    const { state } = result;
    return {
      branch: state.branch === undefined ? NO_BRANCH : printable(state.branch),
      head: state.head === undefined ? NO_HEAD : state.head.slice(0, 7),
      dirty: String(state.dirtyCount),
    };
  });
  const width = (key) => Math.max(0, ...cells.filter(Boolean).map((cell) => cell[key].length));
  const widths = { branch: width('branch'), head: width('head'), dirty: width('dirty') };

  let out = '';
  rows.forEach(({ directory, result, message }, index) => {
    const shown = printable(directory);
    const cell = cells[index];
    if (!cell) {
      const { kind } = result.error;
      out += `${shown}: ${paint('red', kind)}: ${printable(message ?? errorText(result.error))}\n`;
      return;
    }
    const { state } = result;
    const branch = paint(state.branch === undefined ? 'yellow' : 'green', cell.branch.padEnd(widths.branch));
    const head = paint(state.head === undefined ? 'yellow' : 'dim', cell.head.padEnd(widths.head));
    const dirty = paint(state.dirtyCount === 0 ? 'green' : 'red', cell.dirty.padStart(widths.dirty));
    out += `${branch}  ${head}  ${dirty}  ${shown}\n`;
    if (paths) {
      for (const entry of state.paths) out += `    ${printable(entry)}\n`;
    }
  });
  return out;
}

// The result object unchanged, with the directory it was read from put first.
function formatJsonLine(directory, result) {
  return `${JSON.stringify({ directory, ...result })}\n`;
}

module.exports = { useColor, formatListing, formatJsonLine, NO_HEAD, NO_BRANCH };
