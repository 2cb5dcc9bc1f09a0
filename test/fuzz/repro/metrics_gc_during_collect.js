'use strict';
// metrics.collect() allocates its result while it reads the statistics; a
// collection that this allocation triggers is counted in the records read
// after it but not in those read before, so one read-out can show more
// scavenges than collections in "all".  Run with a small young generation
// so that scavenges are frequent:
//   node --max-semi-space-size=1 test/fuzz/repro/metrics_gc_during_collect.js
const path = require('node:path');
const { metrics } = require(path.resolve(__dirname, '..', '..', '..'));
metrics.start();
let bad = 0;
let first = null;
const keep = [];
for (let i = 0; i < 200000 && bad < 5; i++) {
  keep.push({ i });
  if (keep.length > 1000) keep.length = 0;
  const m = metrics.collect();
  const all = m.gc.all.duration.count;
  const sum = Object.keys(m.gc).filter((k) => k !== 'all').reduce((n, k) => n + m.gc[k].duration.count, 0);
  if (sum > all || m.gc.scavenge.duration.count > all || m.gc.scavenge.collected.count !== m.gc.scavenge.duration.count) {
    bad++;
    if (!first) first = { i, all, scavenge: m.gc.scavenge.duration.count, scavengeCollected: m.gc.scavenge.collected.count };
  }
}
console.log(bad ? `inconsistent read-outs: ${bad}, first ${JSON.stringify(first)}` : 'consistent');
process.exitCode = bad ? 1 : 0;
