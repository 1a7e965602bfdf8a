'use strict';
// The parser a user would write for `git status --porcelain=v2 --branch -z`: split on NUL,
// look at the first character of each record, and hash the raw bytes with node:crypto.
// It gives the same summary fields as readWorktreeState so the two can be compared.

const crypto = require('node:crypto');

// Fields before the path: "1" has 8, "2" has 9 (the score), "u" has 10.
const PATH_FIELD = { 1: 8, 2: 9, u: 10 };

function pathAfterFields(record, fields) {
  let at = 0;
  for (let i = 0; i < fields; i++) {
    at = record.indexOf(' ', at) + 1;
    if (at === 0) throw new Error(`malformed record: ${JSON.stringify(record.slice(0, 80))}`);
  }
  return record.slice(at);
}

function parsePorcelainV2(stdout) {
  const records = stdout.toString('utf8').split('\0');
  if (records.pop() !== '') throw new Error('output does not end with NUL');
  const state = { dirtyCount: 0, statusFingerprint: '', paths: [] };
  let head;
  let branch;
  for (let i = 0; i < records.length; i++) {
    const record = records[i];
    switch (record[0]) {
      case '#':
        if (record.startsWith('# branch.oid ')) {
          const oid = record.slice(13);
          if (oid !== '(initial)') head = oid;
        } else if (record.startsWith('# branch.head ')) {
          const name = record.slice(14);
          if (name !== '(detached)') branch = name;
        }
        break;
      case '1':
      case 'u':
        state.paths.push(pathAfterFields(record, PATH_FIELD[record[0]]));
        state.dirtyCount++;
        break;
      case '2':
        state.paths.push(pathAfterFields(record, PATH_FIELD[2]));
        if (++i >= records.length) throw new Error('rename without source path');
        state.paths.push(records[i]);
        state.dirtyCount++;
        break;
      case '?':
        state.paths.push(record.slice(2));
        state.dirtyCount++;
        break;
      case '!':
        break;
      default:
        throw new Error(`unknown record: ${JSON.stringify(record.slice(0, 80))}`);
    }
  }
  state.statusFingerprint = crypto.createHash('sha256').update(stdout).digest('hex');
  if (head !== undefined) state.head = head;
  if (branch !== undefined) state.branch = branch;
  return state;
}

module.exports = { parsePorcelainV2 };
