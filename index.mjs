import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
export const { readWorktreeState } = require('./index.js');
