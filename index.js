'use strict';

// The add-on's exports object, unchanged: { metrics, profiling }.
module.exports = require('./build/Release/metrics.node');

// Never runs; tells Node.js's CommonJS export detection the names, so that
// ES modules can `import { metrics, profiling } from 'spanprof'`.
0 && (module.exports = { metrics, profiling });
