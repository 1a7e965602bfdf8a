'use strict';
const path = require('node:path');

// OSTREL_GIT_ADDON names another build of the addon (a .node file), e.g. a sanitizer build.
const override = process.env.OSTREL_GIT_ADDON;
module.exports = require(override ? path.resolve(override) : path.join(__dirname, 'build', 'ostrel_git.node'));
