'use strict';

// Prints event-loop and GC statistics every second while the loop is kept busy.
const { metrics } = require('..');

metrics.start();

function busy(ms) {
  const end = Date.now() + ms;
  while (Date.now() < end);
}

const work = setInterval(() => {
  busy(20);
  global.junk = Array.from({ length: 20000 }, (_, i) => ({ i }));
}, 50);

let rounds = 0;
const report = setInterval(() => {
  const m = metrics.collect();
  metrics.reset();
  const ms = (ns) => (ns / 1e6).toFixed(2);
  console.log(`loop: ${m.eventLoopLag.count} iterations, busy max ${ms(m.eventLoopLag.max)} ms, ` +
              `avg ${ms(m.eventLoopLag.average)} ms; gc: ${m.gc.all.duration.count} collections ` +
              `(${m.gc.scavenge.duration.count} scavenges), ${ms(m.gc.all.duration.sum)} ms, ` +
              `${(m.gc.all.collected.sum / 1048576).toFixed(1)} MiB freed`);
  if (++rounds === 3) {
    clearInterval(work);
    clearInterval(report);
  }
}, 1000);
