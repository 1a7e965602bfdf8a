/** The summary of a successful read. */
export interface WorktreeState {
  /** Dirty entries: changed, renamed or copied, unmerged and untracked (ignored ones are not counted). */
  dirtyCount: number;
  /** SHA-256 of git's whole status output, 64 lower-case hexadecimal digits. */
  statusFingerprint: string;
  /** The paths of the dirty entries in git's order; a rename adds its source after it. */
  paths: string[];
  /** The HEAD commit; absent on an unborn branch. */
  head?: string;
  /** The current branch; absent on a detached HEAD. */
  branch?: string;
}

export type WorktreeErrorKind =
  | 'timeout'
  | 'missing_git'
  | 'missing_worktree'
  | 'failed'
  | 'invalid_output'
  | 'output_limit'
  | 'io';

/** Why a read failed. A failed read resolves the promise; it does not reject it. */
export interface WorktreeError {
  kind: WorktreeErrorKind;
  /** For people: one line, except that a `missing_worktree` message repeats the directory text
   * as given, line feeds included. */
  message: string;
  /** Everything git wrote to standard error, up to 256 MiB (a noisy hook's output included);
   * empty when git never ran. Cut it before printing or serialising it. */
  stderr: string;
  /** Git's exit code: present for `failed` when git exited normally, and 0 for `invalid_output`. */
  exitCode?: number;
}

/** Exactly one of `state` and `error` is present. Both branches declare both keys, so
 * `if (result.state)`, `if (result.error)`, `result.state ? ... : ...` and `result.error?.kind`
 * narrow; `'error' in result` narrows only its `else` branch, since an optional key may be
 * present. */
export type WorktreeStateResult =
  | { state: WorktreeState; error?: never }
  | { error: WorktreeError; state?: never };

/**
 * Runs `git status` in `directory` on the module's own threads and resolves with its summary
 * or a classified error. `environment` (for example `process.env`) is the environment git
 * runs with, minus git's own, pager and locale variables; properties whose value is undefined
 * are left out, and any other value that is not a string throws.
 *
 * Throws synchronously when an argument cannot be converted. Rejects only when the module's
 * Node-API layer itself fails.
 */
export function readWorktreeState(
  directory: string,
  environment: Record<string, string | undefined>,
): Promise<WorktreeStateResult>;
