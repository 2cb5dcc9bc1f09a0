'use strict';

// npm's install step, after node-gyp-build's convention: when the binary that
// index.js would load (a local build, else the prebuild for this Node.js's
// ABI) loads, nothing is built; otherwise, or with --build-from-source, the
// add-on is built from source by scripts/build.js against this Node.js's own
// headers.

const path = require('node:path');
const { spawnSync } = require('node:child_process');

const root = path.resolve(__dirname, '..');

function loads() {
  // In a child process, so that a binary that crashes on load fails only the check.
  const loader = require.resolve('node-gyp-build');
  const res = spawnSync(process.execPath, ['-e', `require(${JSON.stringify(loader)})(${JSON.stringify(root)})`], {
    cwd: root,
    stdio: 'ignore',
  });
  return res.status === 0;
}

if (process.env.npm_config_build_from_source !== 'true' && loads()) process.exit(0);

const res = spawnSync(process.execPath, [path.join(__dirname, 'build.js')], { cwd: root, stdio: 'inherit' });
if (res.error) {
  console.error(`spanprof: ${res.error.message}`);
  process.exit(1);
}
process.exit(res.status === null ? 1 : res.status);
