'use strict';

// Turns spanprof's CPU and heap profiles into pprof profiles (the protobuf
// format that `go tool pprof` and continuous-profiling back ends read), and
// writes them gzipped, as those tools expect.

const { cpuProfileToPprof } = require('./cpu');
const { heapProfileToPprof } = require('./heap');
const { encode, encodeSync } = require('./encode');
const { MAX_STACK_DEPTH } = require('./tables');
const { inUseHeapProfile } = require('./heap_inuse');

module.exports = { cpuProfileToPprof, heapProfileToPprof, encode, encodeSync, MAX_STACK_DEPTH, inUseHeapProfile };
