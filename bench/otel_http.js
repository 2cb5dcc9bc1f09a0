'use strict';

// Added CPU per request of a traced HTTP service: the OpenTelemetry SDK's
// tracer with @opentelemetry/instrumentation-http making the server spans
// (or, where that package can't be found, a manual startActiveSpan per
// request: the first line says which), under a client in another process on
// the loopback (8 keep-alive connections back to back).  Set-ups, each a
// server process of its own, in rotated order round by round:
//   baseline            tracing alone
//   spanprof/otel       a spanprof profiler at 1 ms, trackOpenTelemetry(),
//                       collected every second
//   pprof before hook   @datadog/pprof's wall profiler at 1 ms with contexts,
//                       an async_hooks before hook calling time.setContext,
//                       time.stop(true) every second
// The figure is the server process's CPU time (all its threads) per request,
// and what each set-up adds to the baseline's, as medians of the rounds;
// the ratio to pprof's is printed with its smallest and largest value over
// the rounds.
//
//   node bench/otel_http.js [rounds] [requests] [--modules DIR] [--against <rev|file>]
//
// --modules DIR takes the OpenTelemetry packages (api, sdk-trace-base,
// context-async-hooks, instrumentation-http) from DIR/node_modules instead of
// this checkout's.  --against adds the bridge of another revision or file.

const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const Module = require('node:module');
const path = require('node:path');

const argv = process.argv.slice(2);
const option = (name) => {
  const at = argv.indexOf(name);
  return at >= 0 ? argv.splice(at, 2)[1] : undefined;
};
const MODULES = option('--modules');
const AGAINST = option('--against');

if (argv[0] === '--server') {
  server(argv[1], Number(argv[2]));
} else {
  main(Number(argv[0]) || 11, Number(argv[1]) || 4000);
}

function otelRequire() {
  const base = MODULES ? path.join(path.resolve(MODULES), 'node_modules', 'x.js') : __filename;
  return Module.createRequire(base);
}

function otherBridge(which) {
  const source = fs.existsSync(which) ? fs.readFileSync(which, 'utf8')
    : execFileSync('git', ['show', `${which}:lib/otel.js`], { cwd: path.join(__dirname, '..'), encoding: 'utf8' });
  const filename = path.join(__dirname, '..', 'lib', 'otel.other.js');
  const m = new Module(filename, module);
  m.filename = filename;
  m.paths = Module._nodeModulePaths(path.dirname(filename));
  m._compile(source, filename);
  return m.exports.trackOpenTelemetry;
}

function server(setup, requests) {
  const req = otelRequire();
  const api = req('@opentelemetry/api');
  const { AsyncLocalStorageContextManager } = req('@opentelemetry/context-async-hooks');
  const { BasicTracerProvider } = req('@opentelemetry/sdk-trace-base');
  api.context.setGlobalContextManager(new AsyncLocalStorageContextManager().enable());
  const provider = new BasicTracerProvider();
  api.trace.setGlobalTracerProvider(provider);
  let instrumented = false;
  try {
    const { HttpInstrumentation } = req('@opentelemetry/instrumentation-http');
    const instrumentation = new HttpInstrumentation();
    instrumentation.setTracerProvider(provider);
    instrumentation.enable();
    instrumented = true;
  } catch {
    // manual spans below
  }
  const http = require('http');
  const tracer = api.trace.getTracer('bench');

  function work() {
    let s = 0;
    for (let i = 0; i < 40; i++) s += JSON.stringify({ i, items: [i, i + 1, i + 2], name: `item ${i}` }).length;
    return s;
  }
  async function handle(req, res) {
    work();
    await new Promise((resolve) => setImmediate(resolve));
    work();
    res.end('ok');
  }
  const srv = http.createServer(instrumented ? handle : (req, res) => tracer.startActiveSpan('GET /', async (span) => {
    await handle(req, res);
    span.end();
  }));

  let stopAll = () => {};
  let tick;
  if (setup === 'spanprof' || setup === 'other') {
    const { profiling } = require('..');
    const track = setup === 'other' ? otherBridge(AGAINST) : require('../lib/otel.js').trackOpenTelemetry;
    const id = profiling.start({ name: 'http', samplingIntervalMicroseconds: 1000 });
    const stopTracking = track({ api });
    tick = setInterval(() => profiling.collect(id), 1000);
    stopAll = () => { stopTracking(); profiling.stop(id); };
  } else if (setup === 'pprof') {
    const pprof = require('@datadog/pprof');
    const { createHook } = require('node:async_hooks');
    pprof.time.start({ intervalMicros: 1000, durationMillis: 3600000, withContexts: true });
    const hook = createHook({ before() { pprof.time.setContext(api.trace.getSpan(api.context.active())); } }).enable();
    tick = setInterval(() => pprof.time.stop(true), 1000);
    stopAll = () => { hook.disable(); pprof.time.stop(); };
  }

  srv.listen(0, '127.0.0.1', () => {
    const client = `
      const http = require('node:http');
      const agent = new http.Agent({ keepAlive: true });
      const get = () => new Promise((resolve, reject) => http.get(
        { host: '127.0.0.1', port: ${srv.address().port}, agent },
        (res) => { res.resume(); res.on('end', resolve); }).on('error', reject));
      let left = ${requests};
      const one = async () => { while (left-- > 0) await get(); };
      // a warm-up of 500 requests, then a line, then the measured ones
      (async () => {
        for (let i = 0; i < 500; i++) await get();
        process.stdout.write('go\\n');
        await new Promise((r) => process.stdin.once('data', r));
        await Promise.all(Array.from({ length: 8 }, one));
        agent.destroy();
      })();`;
    const child = spawn(process.execPath, ['-e', client], { stdio: ['pipe', 'pipe', 'inherit'] });
    let c0;
    child.stdout.once('data', () => {
      c0 = process.cpuUsage();
      child.stdin.end('\n');
    });
    child.on('exit', () => {
      const c = process.cpuUsage(c0);
      clearInterval(tick);
      stopAll();
      srv.close();
      process.stdout.write(JSON.stringify({ instrumented, cpuUsPerRequest: (c.user + c.system) / requests }));
    });
  });
}

function main(rounds, requests) {
  const setups = [
    ['baseline', 'baseline'],
    ['spanprof/otel', 'spanprof'],
    ['pprof before hook', 'pprof'],
    ...(AGAINST ? [[`spanprof/otel ${path.basename(AGAINST).slice(0, 10)}`, 'other']] : []),
  ];
  const extra = [...(MODULES ? ['--modules', MODULES] : []), ...(AGAINST ? ['--against', AGAINST] : [])];
  const times = setups.map(() => []);
  let instrumented;
  for (let r = 0; r < rounds; r++) {
    for (let j = 0; j < setups.length; j++) {
      const k = (j + r) % setups.length;
      const out = JSON.parse(execFileSync(process.execPath,
        [__filename, '--server', setups[k][1], String(requests), ...extra], { encoding: 'utf8' }));
      instrumented = out.instrumented;
      times[k].push(out.cpuUsPerRequest);
    }
  }
  const median = (v) => [...v].sort((a, b) => a - b)[v.length >> 1];
  const med = times.map(median);
  console.log(`node ${process.version}; server spans from ${instrumented ? '@opentelemetry/instrumentation-http' : 'manual startActiveSpan (instrumentation-http not found)'}; ` +
              `${requests} requests per round over 8 connections, ${rounds} rounds (median), 1 ms sampling`);
  console.log('set-up'.padEnd(24) + 'CPU us/request'.padStart(16) + 'added'.padStart(9) + 'added / pprof'.padStart(15) + 'rounds'.padStart(13));
  setups.forEach(([label], k) => {
    let ratio = '';
    let spread = '';
    if (k !== 0) {
      ratio = ((med[k] - med[0]) / (med[2] - med[0])).toFixed(2);
      const r = times[0].map((b, i) => (times[k][i] - b) / (times[2][i] - b)).sort((a, b) => a - b);
      spread = `${r[0].toFixed(2)}-${r[r.length - 1].toFixed(2)}`;
    }
    console.log(label.padEnd(24) + med[k].toFixed(1).padStart(16) + (k === 0 ? '' : (med[k] - med[0]).toFixed(1)).padStart(9) +
                ratio.padStart(15) + spread.padStart(13));
  });
}
