'use strict';
// Where a worktree's git metadata lives, and which of its names can change what git status says.
const fs = require('node:fs/promises');
const path = require('node:path');

// Top-level names of a git dir whose change can change the status.
const STATUS_NAMES = new Set([
  'index', 'HEAD', 'ORIG_HEAD', 'MERGE_HEAD', 'CHERRY_PICK_HEAD', 'REVERT_HEAD', 'REBASE_HEAD',
  'sequencer', 'packed-refs', 'config',
]);

// What git itself keeps in a git dir; anything else under modules/ is part of a module's name.
const GIT_DIR_PARTS = new Set([
  'objects', 'refs', 'logs', 'hooks', 'info', 'lfs', 'worktrees', 'branches', 'rr-cache',
  'rebase-merge', 'rebase-apply', 'sequencer', 'svn',
]);

async function readText(file) {
  try {
    return await fs.readFile(file, 'utf8');
  } catch {
    return null;
  }
}

async function isDirectory(file) {
  try {
    return (await fs.stat(file)).isDirectory();
  } catch {
    return false;
  }
}

// Resolves with { root, gitDir, commonDir } for the worktree holding `directory`: `root` the
// nearest directory at or above it with a `.git`, `gitDir` that `.git` or the directory a
// `.git` file names (linked worktrees, submodules), `commonDir` where refs and config live.
// Resolves with null when no `.git` is found up to the file system's root.
async function findGitDirs(directory) {
  for (let root = directory; ; ) {
    const dotGit = path.join(root, '.git');
    let gitDir = null;
    if (await isDirectory(dotGit)) gitDir = dotGit;
    else {
      const text = await readText(dotGit);
      const match = text && /^gitdir: (.*)$/m.exec(text);
      if (match) gitDir = path.resolve(root, match[1].trim());
    }
    if (gitDir) {
      const common = await readText(path.join(gitDir, 'commondir'));
      const commonDir = common ? path.resolve(gitDir, common.trim()) : gitDir;
      return { root, gitDir, commonDir };
    }
    const parent = path.dirname(root);
    if (parent === root) return null;
    root = parent;
  }
}

// Whether the walk of a git dir enters `rel` (a '/'-separated path inside it): refs/heads and
// below, info, and the git dirs of submodules under modules/ with their own refs/heads.
function descendsGitDir(rel) {
  if (rel === '') return true;
  const parts = rel.split('/');
  const [first, ...rest] = parts;
  if (first === 'refs') return rest.length === 0 || rest[0] === 'heads';
  if (first === 'info') return rest.length === 0;
  if (first !== 'modules') return false;
  const inner = parts.findIndex((part, index) => index > 0 && GIT_DIR_PARTS.has(part));
  if (inner < 0) return true;
  return parts[inner] === 'refs' && (inner === parts.length - 1 || parts[inner + 1] === 'heads');
}

// Whether a change of `rel` inside a git dir can change the status. Lock files come and go
// around every write; the rename that ends the write is the change.
function isStatusPath(rel) {
  if (rel.endsWith('.lock')) return false;
  const parts = rel.split('/');
  if (parts.length === 1) return STATUS_NAMES.has(rel) || rel.startsWith('rebase-');
  if (parts[0] === 'refs') return parts[1] === 'heads' && parts.length > 2;
  if (rel === 'info/exclude') return true;
  if (parts[0] !== 'modules') return false;
  const name = parts[parts.length - 1];
  return name === 'index' || name === 'HEAD' || rel.includes('/refs/heads/');
}

module.exports = { findGitDirs, descendsGitDir, isStatusPath };
