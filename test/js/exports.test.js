'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const root = path.resolve(__dirname, '..', '..');
const addon = require(root);

const PROFILING_KEYS = [
  'getOrCreateCpuProfiler',
  'startCpuProfiler',
  'addTraceIdFilter',
  'removeTraceIdFilter',
  'start',
  'stop',
  'collect',
  'enterContext',
  'exitContext',
  'startMemoryProfiling',
  'collectHeapProfile',
  'stopMemoryProfiling',
];

test('the package exports the add-on object unchanged', () => {
  // The binary node-gyp-build picks: the local build, else the prebuild for this ABI.
  assert.equal(addon, require(require('node-gyp-build').resolve(root)));
});

test('exports are exactly metrics and profiling, in that order', () => {
  assert.deepEqual(Object.keys(addon), ['metrics', 'profiling']);
  assert.equal(Object.getPrototypeOf(addon.metrics), Object.prototype);
  assert.equal(Object.getPrototypeOf(addon.profiling), Object.prototype);
});

test('metrics functions in table order', () => {
  assert.deepEqual(Object.keys(addon.metrics), ['start', 'collect', 'reset']);
});

test('profiling functions in table order', () => {
  assert.deepEqual(Object.keys(addon.profiling), PROFILING_KEYS);
});

test('every export is a plain function of declared length 0', () => {
  for (const [group, obj] of Object.entries(addon)) {
    for (const [name, fn] of Object.entries(obj)) {
      assert.equal(typeof fn, 'function', `${group}.${name}`);
      assert.equal(fn.length, 0, `${group}.${name}.length`);
    }
  }
});
