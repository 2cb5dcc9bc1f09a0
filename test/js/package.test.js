'use strict';

// The package as users load it by name: the subpath exports, their type
// files, and ES modules importing the add-on's objects by name.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { nodeResult } = require('./support');

const root = path.resolve(__dirname, '..', '..');
const pkg = require(path.join(root, 'package.json'));

test('every export names existing type files, and the JavaScript ones load by package name', () => {
  assert.equal(require('spanprof'), require(root));
  assert.equal(require('spanprof/pprof'), require(path.join(root, 'lib', 'pprof', 'index.js')));
  assert.equal(require('spanprof/otel'), require(path.join(root, 'lib', 'otel.js')));
  assert.equal(require('spanprof/package.json'), pkg);
  for (const [subpath, target] of Object.entries(pkg.exports)) {
    if (typeof target === 'string') continue;
    assert.ok(fs.existsSync(path.join(root, target.types)), `${subpath}: ${target.types}`);
    assert.equal(Object.keys(target).at(-1), 'default', `${subpath}: "default" comes last`);
  }
  assert.equal(pkg.types, pkg.exports['.'].types.slice(2));
});

test('ES modules import the add-on objects by name, the same objects as require gives', () => {
  const script = `
    import spanprof, { metrics, profiling } from 'spanprof';
    import { cpuProfileToPprof, heapProfileToPprof, encode, encodeSync } from 'spanprof/pprof';
    import { trackOpenTelemetry } from 'spanprof/otel';
    import { createRequire } from 'node:module';
    const required = createRequire(import.meta.url)('spanprof');
    console.log(JSON.stringify([
      spanprof === required, metrics === required.metrics, profiling === required.profiling,
      [cpuProfileToPprof, heapProfileToPprof, encode, encodeSync, trackOpenTelemetry].map((f) => typeof f),
    ]));`;
  assert.deepEqual(nodeResult(script, { flags: ['--input-type=module'], cwd: root }),
    [true, true, true, ['function', 'function', 'function', 'function', 'function']]);
});
