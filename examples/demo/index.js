'use strict';

// npm run demo: compiles the demo's TypeScript (src/ into dist/, with source
// maps) with the package's own TypeScript, then runs the compiled service
// with source maps on, in a process of its own started after the build:
// spanprof/pprof uses no source map of a file changed since the process
// started (it could be a deploy under a running service). The demo itself
// is src/index.ts.

const { execFileSync, spawnSync } = require('node:child_process');
const path = require('node:path');

// the package's bin/tsc, next to its package.json (its exports name no bin/)
const tsc = path.join(path.dirname(require.resolve('typescript/package.json')), 'bin', 'tsc');
execFileSync(process.execPath, [tsc, '-p', __dirname], { stdio: 'inherit' });
const service = spawnSync(process.execPath, ['--enable-source-maps', path.join(__dirname, 'dist', 'index.js')], { stdio: 'inherit' });
if (service.error) throw service.error;
process.exitCode = service.status === null ? 1 : service.status;
