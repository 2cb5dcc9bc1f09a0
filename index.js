'use strict';

// The add-on's exports object, unchanged: { metrics, profiling }.
module.exports = require('./build/Release/metrics.node');
