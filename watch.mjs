import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const watch = require('./watch.js');

export default watch;
export const { watchWorktrees, WorktreeGroup } = watch;
