'use strict';
const path = require('node:path');

module.exports = require(path.join(__dirname, 'build', 'ostrel_git.node'));
