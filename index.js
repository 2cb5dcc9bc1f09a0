'use strict';

// The add-on's exports object, unchanged: { metrics, profiling }.
// node-gyp-build loads build/Release/metrics.node when this package was built
// from source, else the binary in prebuilds/<platform>-<arch>/ made for this
// Node.js's ABI.
module.exports = require('node-gyp-build')(__dirname);

// Never runs; tells Node.js's CommonJS export detection the names, so that
// ES modules can `import { metrics, profiling } from 'spanprof'`.
0 && (module.exports = { metrics, profiling });
