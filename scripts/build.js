'use strict';

// Builds build/Release/metrics.node with node-gyp against the headers of the
// Node.js that runs this script (include/node next to its binary), so that
// nothing is downloaded and no user-level nodedir setting is needed.
//   node scripts/build.js [--nodedir=DIR] [node-gyp option...]
// --nodedir takes another Node.js's headers (scripts/ci/prebuild.js builds for
// linux-arm64 so, with --arch=arm64 and the cross compiler in CC and CXX);
// the other options go to node-gyp as they are.

const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

function fail(message) {
  console.error(`spanprof: ${message}`);
  process.exit(1);
}

const options = process.argv.slice(2);
const nodeDirOption = options.find((arg) => arg.startsWith('--nodedir='));
const gypOptions = options.filter((arg) => arg !== nodeDirOption);
const nodeDir = nodeDirOption
  ? path.resolve(nodeDirOption.slice('--nodedir='.length))
  : path.resolve(path.dirname(process.execPath), '..');
if (!fs.existsSync(path.join(nodeDir, 'include', 'node', 'node.h'))) {
  fail(`Node.js headers not found in ${path.join(nodeDir, 'include', 'node')}; ` +
       'install the headers that belong to this Node.js (for Debian: the nodejs or libnode-dev package).');
}

function findNodeGyp() {
  if (process.env.npm_config_node_gyp && fs.existsSync(process.env.npm_config_node_gyp)) {
    return process.env.npm_config_node_gyp;
  }
  try {
    return require.resolve('node-gyp/bin/node-gyp.js');
  } catch {}
  const bundled = (npmRoot) => path.join(npmRoot, 'node_modules', 'node-gyp', 'bin', 'node-gyp.js');
  const candidates = [bundled(path.join(nodeDir, 'lib', 'node_modules', 'npm'))];
  // The npm on PATH (its node-gyp builds for any Node.js given --nodedir).
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    const npmBin = path.join(dir, 'npm');
    try {
      candidates.push(bundled(path.resolve(path.dirname(fs.realpathSync(npmBin)), '..')));
    } catch {}
  }
  return candidates.find((file) => fs.existsSync(file)) || null;
}

const gyp = findNodeGyp();
if (!gyp) fail('node-gyp not found (it ships with npm; run the build through npm).');

const args = [gyp, 'rebuild', `--nodedir=${nodeDir}`, '--release', ...gypOptions];
if (process.env.JOBS) args.push(`--jobs=${process.env.JOBS}`);
else args.push('--jobs=max');
const res = spawnSync(process.execPath, args, {
  cwd: path.resolve(__dirname, '..'),
  stdio: 'inherit',
  env: { ...process.env, npm_config_nodedir: nodeDir },
});
if (res.error) fail(res.error.message);
process.exit(res.status === null ? 1 : res.status);
