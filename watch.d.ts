import { EventEmitter } from 'node:events';
import type { WorktreeStateResult } from './index';

export type { WorktreeState, WorktreeError, WorktreeErrorKind, WorktreeStateResult } from './index';

/** Why a read was made. */
export type UpdateCause = 'initial' | 'change' | 'refresh' | 'poll';

/** One changed result of a worktree: its key (`statusFingerprint`, or the error's kind and
 * message) differs from the last one given. */
export interface WorktreeUpdate {
  /** The directory as added, made absolute. */
  directory: string;
  result: WorktreeStateResult;
  /** The result given before; absent on the first update. Through the iterator, the last one
   * that iterator gave. */
  previous?: WorktreeStateResult;
  cause: UpdateCause;
  /** Whether the worktree was watched for events or polled when the read started. */
  source: 'events' | 'polling';
}

/** Why a worktree is polled instead of watched. */
export type PollingReason = 'watch_limit' | 'watch_error' | 'network_fs' | 'no_backend';

/** `reason` is declared on both branches so that `({ mode, reason })` destructures; it narrows
 * to a PollingReason on `mode === 'polling'`. */
export type ModeChange =
  | { directory: string; mode: 'polling'; reason: PollingReason }
  | { directory: string; mode: 'events'; reason?: never };

export interface WatchOptions {
  /** The environment every read gets (default `process.env`). */
  environment?: Record<string, string | undefined>;
  /** Aborting it closes the group; one already aborted gives a group closed from the start. */
  signal?: AbortSignal;
  /** Reads of this group in flight at once, 1 to 8 (default 4). All groups of a thread share
   * one queue, which runs at most the largest concurrency among them. */
  concurrency?: number;
  /** Paths inside a worktree to neither watch nor read for: a name without '/' at any depth,
   * a relative path, a RegExp tested against the '/'-separated relative path, or one function
   * of that path. `.git` is always left to its own watches. */
  ignore?: Array<string | RegExp> | ((relativePath: string) => boolean);
  /** 'auto' (default): one fs.watch per directory, walked by the module. 'parcel' only when
   * asked for (@parcel/watcher, with the module watching the directories it reports late).
   * 'polling' never watches (mode reason `no_backend`). */
  backend?: 'auto' | 'parcel' | 'fs.watch' | 'polling';
  /** The read to use, `readWorktreeState` by default; e.g. to count or log reads. */
  read?: (directory: string, environment: Record<string, string | undefined>) => Promise<WorktreeStateResult>;
}

export interface AddOptions {
  /** 'high' worktrees are read before all 'normal' ones that wait. */
  priority?: 'normal' | 'high';
}

export interface WorktreeGroup extends EventEmitter {
  /** Starts watching; the first read always gives an update. Adding a directory again only
   * changes its priority; a directory inside a worktree already watched shares its reads and
   * updates. Throws ERR_OSTREL_GROUP_CLOSED once the group is closed. */
  add(directory: string, options?: AddOptions): this;
  /** Stops watching; gives whether the directory was watched. */
  remove(directory: string): boolean;
  /** Reads now, also while paused and before the watches are set up, and resolves with the result. Rejects when the directory is
   * not watched, or is removed before the read (an AbortError). */
  refresh(directory: string): Promise<WorktreeStateResult>;
  /** No reads until resume(); changes are remembered. */
  pause(): void;
  /** Reads what changed while paused, and polls the polled worktrees at once. */
  resume(): void;
  /** Stops everything; resolves once every watch is released. Idempotent. */
  close(): Promise<void>;
  has(directory: string): boolean;
  readonly size: number;
  readonly paused: boolean;
  readonly closed: boolean;
  /** Updates as they come, keeping only the latest waiting one per worktree; ends after close(). */
  [Symbol.asyncIterator](): AsyncIterableIterator<WorktreeUpdate>;

  on(event: 'update', listener: (update: WorktreeUpdate) => void): this;
  on(event: 'mode', listener: (change: ModeChange) => void): this;
  on(event: 'close', listener: () => void): this;
  once(event: 'update', listener: (update: WorktreeUpdate) => void): this;
  once(event: 'mode', listener: (change: ModeChange) => void): this;
  once(event: 'close', listener: () => void): this;
  off(event: 'update', listener: (update: WorktreeUpdate) => void): this;
  off(event: 'mode', listener: (change: ModeChange) => void): this;
  off(event: 'close', listener: () => void): this;
}

export const WorktreeGroup: {
  new (options?: WatchOptions): WorktreeGroup;
  prototype: WorktreeGroup;
};

/** Gives a group that keeps the state of its worktrees current and says when it changes. */
export function watchWorktrees(options?: WatchOptions): WorktreeGroup;
