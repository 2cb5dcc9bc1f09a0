'use strict';

// The pprof conversion of another git revision, for benchmarks that print it
// beside this tree's: its lib/pprof/ written out under build/ (where its
// requires find this tree's node_modules), or its lib/pprof.js for
// revisions from before the conversion had a folder.

const fs = require('node:fs');
const path = require('node:path');
const Module = require('node:module');
const { execFileSync } = require('node:child_process');

const root = path.join(__dirname, '..');

// The conversion before sample times, names by place and the deferred
// string table.
const BEFORE = '451adf0';

function loadPprofAt(ref) {
  const git = (...args) => execFileSync('git', args, { cwd: root, encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
  let files = [];
  try {
    files = git('ls-tree', '--name-only', `${ref}:lib/pprof/`).split('\n').filter(Boolean);
  } catch {
    // no lib/pprof/ at that revision
  }
  if (files.length === 0) {
    const source = git('show', `${ref}:lib/pprof.js`);
    const filename = path.join(root, 'lib', 'pprof.old.js');
    const m = new Module(filename, module);
    m.filename = filename;
    m.paths = Module._nodeModulePaths(path.dirname(filename));
    m._compile(source, filename);
    return m.exports;
  }
  const dir = path.join(root, 'build', `bench-pprof-${ref.replace(/[^\w.-]/g, '_')}`);
  fs.mkdirSync(dir, { recursive: true });
  for (const file of files) fs.writeFileSync(path.join(dir, file), git('show', `${ref}:lib/pprof/${file}`));
  return require(dir);
}

module.exports = { loadPprofAt, BEFORE };
