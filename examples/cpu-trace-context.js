'use strict';

// A CPU profiler whose samples carry the trace and span of the request that
// was running, driven the way a tracing library would drive it: the context
// is entered when a span's async context resumes and left when it suspends.
const { AsyncLocalStorage } = require('node:async_hooks');
const crypto = require('node:crypto');
const { profiling } = require('..');

const als = new AsyncLocalStorage();
const id = profiling.start({ name: 'example', samplingIntervalMicroseconds: 1000 });

function hex(bytes) {
  return crypto.randomBytes(bytes).toString('hex');
}

function spin(ms) {
  const end = performance.now() + ms;
  let x = 0;
  while (performance.now() < end) x += Math.sqrt(x + 1);
  return x;
}

// Work of one request: CPU in between awaits, inside the span's context.
async function handleRequest(span) {
  for (let i = 0; i < 5; i++) {
    profiling.enterContext(span, span.traceId, span.spanId);
    spin(4);
    profiling.exitContext(span);
    await new Promise((resolve) => setImmediate(resolve));
  }
}

async function main() {
  const requests = [];
  for (let r = 0; r < 8; r++) {
    const span = { traceId: hex(16), spanId: hex(8) };
    requests.push(als.run(span, () => handleRequest(span)));
  }
  await Promise.all(requests);

  const profile = profiling.stop(id);
  const byTrace = new Map();
  for (const sample of profile.stacktraces) {
    const key = sample.traceId ? sample.traceId.toString('hex') : '(no trace)';
    byTrace.set(key, (byTrace.get(key) || 0) + 1);
  }
  console.log(`${profile.stacktraces.length} samples since ${profile.startTimeNanos} ns`);
  for (const [trace, n] of byTrace) console.log(`  ${trace}: ${n} samples`);
}

main();
