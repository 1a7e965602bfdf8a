'use strict';
module.exports = require('./lib/watch/index.js');
