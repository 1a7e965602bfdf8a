import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const addon = require('./index.js');

// `import pkg from 'ostrel-git'` gives the very object `require` gives.
export default addon;
export const { readWorktreeState } = addon;
