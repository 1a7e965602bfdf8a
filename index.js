'use strict';
module.exports = require('./lib/load_addon.js').loadAddon(__dirname);
