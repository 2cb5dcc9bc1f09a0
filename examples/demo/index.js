'use strict';

// npm run demo: compiles the demo's TypeScript (src/ into dist/, with source
// maps) with the package's own TypeScript, then runs the compiled service
// with source maps on. The demo itself is src/index.ts.

const { execFileSync } = require('node:child_process');
const path = require('node:path');

// the package's bin/tsc, next to its package.json (its exports name no bin/)
const tsc = path.join(path.dirname(require.resolve('typescript/package.json')), 'bin', 'tsc');
execFileSync(process.execPath, [tsc, '-p', __dirname], { stdio: 'inherit' });
process.setSourceMapsEnabled(true);
require('./dist/index.js');
