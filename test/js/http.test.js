'use strict';

// spanprof/http as its users meet it: `go tool pprof` against listenPprof
// and against the handler mounted in Express, in a traced service under
// load; the status and reason of every kind of bad request; a client that
// goes away mid-profile; profile requests beside a running continuous
// profiler; a Worker's endpoint; options of every wrong kind. The go tests
// skip when `go` is missing, except in CI.

const test = require('node:test');
const assert = require('node:assert/strict');
const { EventEmitter, once } = require('node:events');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const zlib = require('node:zlib');
const { execFile, spawn, spawnSync } = require('node:child_process');
const { Worker } = require('node:worker_threads');
const { Profile } = require('pprof-format');

const { profiling } = require('../..');
const { createPprofHandler, listenPprof } = require('../../lib/http.js');
const { goSkip, goTopRows: topRows, timeScale } = require('./support');

const skipGo = goSkip();

const FIXTURE = path.join(__dirname, 'fixtures', 'http', 'service.js');
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'spanprof-http-'));
test.after(() => fs.rmSync(dir, { recursive: true, force: true }));

const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function request(port, pathname, { method = 'GET', agent } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, path: pathname, method, agent }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
      res.on('error', reject);
    });
    req.on('error', reject);
    req.end();
  });
}

// Keeps four requests at a time going to the service's routes until stopped.
function drive(port) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 4 });
  let stopped = false;
  const worker = async (i) => {
    for (let n = 0; !stopped; n++) {
      const route = n % 10 === 9 ? '/api/cache' : i % 2 === 0 ? '/api/search' : '/api/users';
      await request(port, route, { agent }).catch(() => {});
    }
  };
  const workers = [0, 1, 2, 3].map(worker);
  return async () => {
    stopped = true;
    await Promise.all(workers);
    agent.destroy();
  };
}

// The fixture service in a child process: { service, pprof, stop() }.
async function startService(mode) {
  // The tests name the hot leaf functions in the profiles: the optimizer
  // must not fold them into the route handlers that call them.
  const child = spawn(process.execPath, ['--no-turbo-inlining', FIXTURE, mode], { stdio: ['pipe', 'pipe', 'inherit'] });
  let out = '';
  for await (const chunk of child.stdout) {
    out += chunk;
    if (out.includes('\n')) break;
  }
  const ports = JSON.parse(out.split('\n')[0]);
  return {
    ...ports,
    async stop() {
      child.stdin.end();
      if (child.exitCode === null) await once(child, 'exit');
    },
  };
}

function pprof(...args) {
  return new Promise((resolve) => {
    execFile('go', ['tool', 'pprof', ...args], {
      encoding: 'utf8',
      timeout: 180_000 * timeScale,
      env: { ...process.env, PPROF_TMPDIR: dir, GOTOOLCHAIN: 'local', GOFLAGS: '', NO_PROXY: '127.0.0.1', no_proxy: '127.0.0.1' },
    }, (error, stdout, stderr) => resolve({ ok: error === null, stdout, stderr }));
  });
}

// A gzipped pprof file's samples: { stack (function names, innermost first), labels, value }.
function samplesOf(buffer) {
  const p = Profile.decode(zlib.gunzipSync(buffer));
  const str = (i) => p.stringTable.strings[Number(i)];
  const fn = new Map(p.function.map((f) => [Number(f.id), str(f.name)]));
  const loc = new Map(p.location.map((l) => [Number(l.id), fn.get(Number(l.line[0].functionId))]));
  return p.sample.map((s) => ({
    stack: s.locationId.map((id) => loc.get(Number(id))),
    labels: Object.fromEntries(s.label.map((l) => [str(l.key), str(l.str)])),
    value: s.value.map(Number),
  }));
}

// No CPU profiler of this thread records (ids are handed out from 0).
function assertNoProfilerRuns(what) {
  for (let id = 0; id < 64; id++) assert.equal(profiling.collect(id), null, `${what}: profiler ${id} still records`);
}

function listen(server) {
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
}

// A server with the handler that tells when each request reached it (the
// handler has started a profile's profiler by then).
async function serverWith(handler) {
  const arrivals = new EventEmitter();
  const server = http.createServer((req, res) => {
    handler(req, res);
    arrivals.emit('request', req, res);
  });
  const port = await listen(server);
  return { server, port, arrivals };
}

test('go tool pprof against listenPprof in a traced service under load: a route\'s handler under -tagfocus, the in-use heap', { skip: skipGo }, async () => {
  const service = await startService('listen');
  const stopLoad = drive(service.service);
  try {
    const base = `http://127.0.0.1:${service.pprof}`;

    const raw = await pprof('-raw', '-seconds', '2', '-timeout', '120', base);
    assert.ok(raw.ok, raw.stderr);
    assert.match(raw.stderr, /\/debug\/pprof\/profile\?seconds=2/, 'the CPU path is what a bare host:port asks for');
    assert.match(raw.stdout, /^samples\/count wall\/nanoseconds cpu\/nanoseconds\[dflt\]$/m);
    assert.ok(Number(/^Duration: ([\d.]+)/m.exec(raw.stdout)[1]) >= 1.5, 'two seconds recorded');
    for (const endpoint of ['GET /api/search', 'GET /api/users']) {
      assert.ok(raw.stdout.includes(`trace_endpoint:[${endpoint}]`), `samples of ${endpoint}`);
    }

    for (const [endpoint, own, other] of [
      ['GET /api/search', 'rankSearchResults', 'renderUserList'],
      ['GET /api/users', 'renderUserList', 'rankSearchResults'],
    ]) {
      const top = await pprof('-top', '-seconds', '2', '-timeout', '120', `-tagfocus=trace_endpoint=${endpoint}`, base);
      assert.ok(top.ok, top.stderr);
      const rows = topRows(top.stdout);
      assert.equal(rows[0] && rows[0].name, own, `${endpoint}:\n${top.stdout}`);
      assert.ok(!rows.some((r) => r.name === other), `${other} is not under ${endpoint}`);
    }

    // The cache's allocation site holds more after the cache grew.
    const cacheBytes = async () => {
      const top = await pprof('-top', '-unit=B', `${base}/debug/pprof/heap`);
      assert.ok(top.ok, top.stderr);
      assert.match(top.stdout, /^Type: inuse_space$/m);
      const row = topRows(top.stdout).find((r) => r.name === 'fillCacheEntry');
      return row === undefined ? 0 : row.flat;
    };
    const before = await cacheBytes();
    for (let i = 0; i < 60; i++) await request(service.service, '/api/cache');
    const after = await cacheBytes();
    assert.ok(after > before, `fillCacheEntry in use: ${before} B, then ${after} B`);

    const heapRaw = await pprof('-raw', `${base}/debug/pprof/heap`);
    assert.ok(heapRaw.ok, heapRaw.stderr);
    assert.match(heapRaw.stdout, /^inuse_objects\/count inuse_space\/bytes\[dflt\]$/m);
  } finally {
    await stopLoad();
    await service.stop();
  }
});

test('the handler mounted in Express: go tool pprof on the service\'s own port, other paths reach the app', { skip: skipGo }, async () => {
  const service = await startService('express');
  const stopLoad = drive(service.service);
  try {
    const base = `http://127.0.0.1:${service.service}`;
    const top = await pprof('-top', '-seconds', '2', '-timeout', '120', '-tagfocus=trace_endpoint=GET /api/search', `${base}/debug/pprof/profile`);
    assert.ok(top.ok, top.stderr);
    const rows = topRows(top.stdout);
    assert.equal(rows[0] && rows[0].name, 'rankSearchResults', top.stdout);
    assert.ok(!rows.some((r) => r.name === 'renderUserList'), top.stdout);

    const heap = await pprof('-raw', `${base}/debug/pprof/heap`);
    assert.ok(heap.ok, heap.stderr);
    assert.match(heap.stdout, /^inuse_objects\/count inuse_space\/bytes\[dflt\]$/m);

    // next(): the app's own routes and its own 404 after the handler.
    const health = await request(service.service, '/health');
    assert.equal(health.status, 200);
    assert.equal(health.body.toString(), 'ok');
    const goroutine = await request(service.service, '/debug/pprof/goroutine');
    assert.equal(goroutine.status, 404);
    assert.equal(goroutine.headers['x-go-pprof'], undefined, 'Express answers the paths the handler does not serve');
    // Under a mount path, the handler serves below it.
    const index = await request(service.service, '/internal/debug/pprof/');
    assert.equal(index.status, 200);
    assert.match(index.body.toString(), /^profile\?seconds=N /m);
    const bad = await request(service.service, '/internal/debug/pprof/profile?seconds=0');
    assert.equal(bad.status, 400);
    assert.equal(bad.body.toString(), 'seconds=0: not an integer from 1 to 300\n');
  } finally {
    await stopLoad();
    await service.stop();
  }
});

test('bad requests get a status and a one-line reason, and start no profiler', async () => {
  const handler = createPprofHandler({ maxSeconds: 60, maxConcurrentProfiles: 1 });
  const { server, port, arrivals } = await serverWith(handler);
  try {
    const profileAt = (q) => `/debug/pprof/profile?${q}`;
    const cases = [
      ['GET', profileAt('seconds=0'), 400, 'seconds=0: not an integer from 1 to 60'],
      ['GET', profileAt('seconds=-1'), 400, 'seconds=-1: not an integer from 1 to 60'],
      ['GET', profileAt('seconds=1.5'), 400, 'seconds=1.5: not an integer from 1 to 60'],
      ['GET', profileAt('seconds=abc'), 400, 'seconds=abc: not an integer from 1 to 60'],
      ['GET', profileAt('seconds=61'), 400, 'seconds=61: not an integer from 1 to 60'],
      ['GET', profileAt('seconds='), 400, 'seconds=: not an integer from 1 to 60'],
      ['GET', profileAt('seconds=1e1'), 400, 'seconds=1e1: not an integer from 1 to 60'],
      ['GET', profileAt('seconds=%2B5'), 400, 'seconds=+5: not an integer from 1 to 60'],
      ['GET', profileAt('seconds=0x10'), 400, 'seconds=0x10: not an integer from 1 to 60'],
      ['GET', profileAt('seconds=%205'), 400, 'seconds= 5: not an integer from 1 to 60'],
      ['GET', profileAt('seconds=99999999999999999999'), 400, /^seconds=9{20}: not an integer from 1 to 60$/],
      ['GET', profileAt(`seconds=${'9'.repeat(10000)}`), 400, /^seconds=9{40}\.\.\.: not an integer from 1 to 60$/],
      ['GET', profileAt('seconds=%0A1'), 400, 'seconds=\\n1: not an integer from 1 to 60'],
      ['GET', profileAt('seconds=1&seconds=2'), 400, 'seconds is given more than once'],
      ['GET', profileAt('seconds=1&debug=1'), 400, /^debug=1: the text form is not served/],
      ['GET', '/debug/pprof/heap', 409, /^heap sampling is not running on this thread: start it with profiling\.startMemoryProfiling\(\)/],
      ['GET', '/debug/pprof/heap?seconds=5', 400, /^seconds is not served for the heap/],
      ['GET', '/debug/pprof/heap?debug=2', 400, /^debug=2: the text form is not served/],
      ['POST', profileAt('seconds=1'), 405, 'method POST is not allowed: use GET'],
      ['PUT', '/debug/pprof/heap', 405, 'method PUT is not allowed: use GET'],
      ['DELETE', '/debug/pprof/', 405, 'method DELETE is not allowed: use GET'],
      ['HEAD', '/debug/pprof/profile', 405, ''],
      ['GET', '/debug/pprof/goroutine', 404, /^\/debug\/pprof\/goroutine is not served: spanprof\/http serves /],
      ['GET', '/debug/pprof/profile/', 404, /is not served/],
      ['GET', '/', 404, /is not served/],
    ];
    for (const [method, url, status, reason] of cases) {
      const what = `${method} ${url.slice(0, 60)}`;
      const res = await request(port, url, { method });
      assert.equal(res.status, status, what);
      assert.equal(res.headers['content-type'], 'text/plain; charset=utf-8', what);
      assert.equal(res.headers['x-go-pprof'], '1', what);
      if (status === 405) assert.equal(res.headers.allow, 'GET', what);
      const body = res.body.toString();
      if (method !== 'HEAD') {
        assert.ok(body.endsWith('\n') && body.indexOf('\n') === body.length - 1, `${what}: one line: ${JSON.stringify(body)}`);
        if (typeof reason === 'string') assert.equal(body, `${reason}\n`, what);
        else assert.match(body.slice(0, -1).split('\n')[0], reason, what);
      }
      assertNoProfilerRuns(what);
    }

    // One more profile than allowed at once: 429 with when to come back.
    const first = request(port, profileAt('seconds=3'));
    await once(arrivals, 'request');
    const refused = await request(port, profileAt('seconds=1'));
    assert.equal(refused.status, 429);
    assert.match(refused.body.toString(), /^too many profile requests: 1 recording, at most 1 at a time; retry in [1-3] s\n$/);
    assert.match(refused.headers['retry-after'], /^[1-3]$/);
    const served = await first;
    assert.equal(served.status, 200);
    assert.equal(served.headers['content-type'], 'application/octet-stream');
    assert.ok(samplesOf(served.body).length > 0, 'the first request got its profile');
    const { durationNanos } = Profile.decode(zlib.gunzipSync(served.body));
    assert.ok(Number(durationNanos) >= 2.99e9, `the profile lasts the three seconds asked for: ${durationNanos} ns`);
    assertNoProfilerRuns('after the profile');

    // The served paths: the index, with and without its slash.
    for (const url of ['/debug/pprof/', '/debug/pprof']) {
      const index = await request(port, url);
      assert.equal(index.status, 200, url);
      assert.match(index.body.toString(), /^profile\?seconds=N +CPU profile of the next N seconds \(default 30, 1 to 60\)/m);
      assert.match(index.body.toString(), /^heap +the sampled allocations live now/m);
    }
  } finally {
    server.close();
  }
});

test('go tool pprof prints the reason of a refused request', { skip: skipGo }, async () => {
  const served = await listenPprof({ port: 0, maxSeconds: 10 });
  try {
    const run = await pprof('-raw', `${served.url}/debug/pprof/profile?seconds=11`);
    assert.ok(!run.ok);
    assert.match(run.stderr, /400 Bad Request - seconds=11: not an integer from 1 to 10/);
    const heap = await pprof('-raw', `${served.url}/debug/pprof/heap`);
    assert.ok(!heap.ok);
    assert.match(heap.stderr, /409 Conflict - heap sampling is not running on this thread/);
  } finally {
    await served.close();
  }
});

test('a client that goes away mid-profile stops its profiler at once and frees its place', async () => {
  const handler = createPprofHandler({ maxConcurrentProfiles: 1 });
  const { server, port, arrivals } = await serverWith(handler);
  try {
    const timers = () => process.getActiveResourcesInfo().filter((kind) => kind === 'Timeout').length;
    const timersBefore = timers();
    const client = http.get({ host: '127.0.0.1', port, path: '/debug/pprof/profile?seconds=30' });
    client.on('error', () => {});
    const [, res] = await once(arrivals, 'request');
    const id = profiling.getOrCreateCpuProfiler({ name: 'spanprof/http 0', samplingIntervalMicroseconds: 10_000 });
    assert.notEqual(profiling.collect(id), null, 'the request records with the profiler spanprof/http 0');
    client.destroy();
    await once(res, 'close');
    assert.equal(profiling.collect(id), null, 'its profiler stopped when the client went away');
    assertNoProfilerRuns('after the client went away');
    assert.equal(timers(), timersBefore, 'no timer of the request is left');

    const next = await request(port, '/debug/pprof/profile?seconds=1');
    assert.equal(next.status, 200, 'the next request is recorded, not refused');
    assertNoProfilerRuns('after the next request');
  } finally {
    server.close();
  }

  // Gone before the handler runs (behind a slow middleware): no profiler starts.
  const late = http.createServer(async (req, res) => {
    await once(req.socket, 'close');
    handler(req, res);
    late.emit('handled');
  });
  const latePort = await listen(late);
  try {
    const client = http.get({ host: '127.0.0.1', port: latePort, path: '/debug/pprof/profile?seconds=30' });
    client.on('error', () => {});
    late.once('connection', () => setTimeout(() => client.destroy(), 50));
    await once(late, 'handled');
    assertNoProfilerRuns('for a client gone before the handler ran');
  } finally {
    late.close();
  }
});

test('closing listenPprof ends the profile requests in flight and stops their profilers', async () => {
  const served = await listenPprof({ port: 0 });
  const client = request(served.port, '/debug/pprof/profile?seconds=60').catch((error) => error);
  // The request is recording once the pool's first profiler runs.
  const id = profiling.getOrCreateCpuProfiler({ name: 'spanprof/http 0', samplingIntervalMicroseconds: 10_000 });
  for (let i = 0; i < 500 && profiling.collect(id) === null; i++) await delay(10);
  await served.close();
  const result = await client;
  assert.ok(result instanceof Error, 'the client saw its connection end');
  assertNoProfilerRuns('after close');
});

test('two profile requests at once beside a running continuous profiler: both labelled, a third refused, the periods go on', async () => {
  const { setUpTracing, serve, notFound } = require('./fixtures/http/service.js');
  const { startContinuousProfiling } = require('../../lib/continuous.js');
  const { spanLabels, stopTracking } = setUpTracing();
  const sets = [];
  const continuous = startContinuousProfiling({
    periodSeconds: 0.5, heap: false, metrics: false, spanLabels, onProfile: (set) => { sets.push(set); },
  });
  const service = http.createServer((req, res) => serve(req, res, notFound(req, res)));
  const servicePort = await listen(service);
  const { server, port, arrivals } = await serverWith(createPprofHandler({ spanLabels }));
  const stopLoad = drive(servicePort);
  try {
    const seen = once(arrivals, 'request').then(() => once(arrivals, 'request'));
    const both = [request(port, '/debug/pprof/profile?seconds=3'), request(port, '/debug/pprof/profile?seconds=3')];
    await seen;
    const third = await request(port, '/debug/pprof/profile?seconds=1');
    assert.equal(third.status, 429);
    assert.match(third.body.toString(), /^too many profile requests: 2 recording, at most 2 at a time/);

    for (const res of await Promise.all(both)) {
      assert.equal(res.status, 200);
      const hot = samplesOf(res.body).filter((s) => s.stack[0] === 'rankSearchResults');
      const count = hot.reduce((sum, s) => sum + s.value[0], 0);
      const labelled = hot.filter((s) => s.labels.trace_endpoint === 'GET /api/search').reduce((sum, s) => sum + s.value[0], 0);
      assert.ok(count > 0, 'the hot function was sampled');
      assert.ok(labelled >= 0.9 * count, `rankSearchResults under GET /api/search: ${labelled} of ${count} samples`);
      assert.ok(!hot.some((s) => s.labels.trace_endpoint === 'GET /api/users'), 'no sample under the other route');
    }
  } finally {
    await stopLoad();
    server.close();
    service.close();
  }
  const last = await continuous.stop();
  stopTracking();
  assert.equal(sets.at(-1), last, 'the last set went to onProfile too');
  assert.ok(sets.length >= 4, `periods handed over meanwhile: ${sets.length}`);
  for (let i = 1; i < sets.length; i++) {
    assert.equal(sets[i].startTime.getTime(), sets[i - 1].endTime.getTime(), `period ${i} starts where ${i - 1} ended`);
  }
  const hot = sets.flatMap((set) => samplesOf(set.cpu)).filter((s) => s.stack[0] === 'rankSearchResults');
  assert.ok(hot.length > 0 && hot.every((s) => s.labels.trace_endpoint === 'GET /api/search'),
    'the continuous profiles keep their labels beside the pulled ones');
  assert.equal(Object.getOwnPropertyNames(spanLabels).includes('conversionDone'), false, 'the label source is left as it was');
  assertNoProfilerRuns('after the continuous profiler stopped');
});

test('a profile longer than the label source\'s window keeps the labels of its early spans', async () => {
  const { setUpTracing, serve, notFound } = require('./fixtures/http/service.js');
  const { spanLabels, stopTracking } = setUpTracing({ windowMilliseconds: 1500 });
  const service = http.createServer((req, res) => serve(req, res, notFound(req, res)));
  const servicePort = await listen(service);
  const { server, port } = await serverWith(createPprofHandler({ spanLabels }));
  const stopLoad = drive(servicePort);
  let res;
  try {
    res = await request(port, '/debug/pprof/profile?seconds=4');
  } finally {
    await stopLoad();
    stopTracking();
    server.close();
    service.close();
  }
  assert.equal(res.status, 200);
  const hot = samplesOf(res.body).filter((s) => s.stack[0] === 'rankSearchResults');
  const count = hot.reduce((sum, s) => sum + s.value[0], 0);
  const labelled = hot.filter((s) => s.labels.trace_endpoint === 'GET /api/search').reduce((sum, s) => sum + s.value[0], 0);
  assert.ok(count > 0, 'the hot function was sampled');
  assert.ok(labelled >= 0.9 * count, `rankSearchResults under GET /api/search: ${labelled} of ${count} samples`);
  assertNoProfilerRuns('after the profile');
});

test('a label source that throws or answers nonsense costs the labels, not the profile', async () => {
  const TRACE = '4bf92f3577b34da6a3ce929d0e0e4736';
  const sources = {
    throws: { labelsFor() { throw new Error('no labels'); } },
    'not an object': { labelsFor: () => 'GET /' },
    'a throwing conversionDone': { labelsFor: () => ({ tenant: 'a' }), conversionDone() { throw new Error('no tidying'); } },
  };
  for (const [name, spanLabels] of Object.entries(sources)) {
    const before = Object.getOwnPropertyDescriptors(spanLabels);
    const { server, port } = await serverWith(createPprofHandler({ spanLabels }));
    const ctx = {};
    const timer = setInterval(function workInATrace() {
      profiling.enterContext(ctx, TRACE, '00f067aa0ba902b7');
      const end = Date.now() + 15;
      while (Date.now() < end);
      profiling.exitContext(ctx);
    }, 20);
    let res;
    try {
      res = await request(port, '/debug/pprof/profile?seconds=2');
    } finally {
      clearInterval(timer);
      server.close();
    }
    assert.equal(res.status, 200, name);
    const traced = samplesOf(res.body).filter((s) => s.labels.trace_id === TRACE);
    assert.ok(traced.length > 0, `${name}: traced samples`);
    const expected = name === 'a throwing conversionDone' ? { trace_id: TRACE, span_id: '00f067aa0ba902b7', tenant: 'a' } : { trace_id: TRACE, span_id: '00f067aa0ba902b7' };
    for (const s of traced) assert.deepEqual(s.labels, expected, name);
    assert.deepEqual(Object.getOwnPropertyDescriptors(spanLabels), before, `${name}: the source is left as it was`);
  }
});

test('sourceMaps: the profile names the original source of compiled code', async () => {
  const root = path.join(__dirname, '..', '..');
  const src = path.join(__dirname, 'fixtures', 'sourcemap', 'src');
  const out = path.join(dir, 'maps');
  const tsc = spawnSync(process.execPath, [path.join(root, 'node_modules', 'typescript', 'bin', 'tsc'),
    '--rootDir', src, '--outDir', out, '--module', 'commonjs', '--target', 'es2022', '--strict', '--sourceMap',
    path.join(src, 'hash.ts')], { encoding: 'utf8' });
  assert.equal(tsc.status, 0, tsc.stdout + tsc.stderr);
  // Maps are read only for files that were there when the process started,
  // so the compiled script is profiled by a process started after tsc.
  const child = spawnSync(process.execPath, ['-e', `
    const http = require('node:http');
    const zlib = require('node:zlib');
    const { Profile } = require('pprof-format');
    const { createPprofHandler } = require(${JSON.stringify(path.join(root, 'lib', 'http.js'))});
    const { hashRounds } = require(${JSON.stringify(path.join(out, 'hash.js'))});
    const handler = createPprofHandler({ sourceMaps: true, samplingIntervalMicroseconds: 1000 });
    const server = http.createServer((req, res) => handler(req, res)).listen(0, '127.0.0.1', () => {
      const timer = setInterval(() => hashRounds(15, { count: 100, seed: 1 }), 20);
      http.get({ host: '127.0.0.1', port: server.address().port, path: '/debug/pprof/profile?seconds=1' }, (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => {
          clearInterval(timer);
          server.close();
          const p = Profile.decode(zlib.gunzipSync(Buffer.concat(chunks)));
          const str = (i) => p.stringTable.strings[Number(i)];
          const fn = p.function.find((f) => str(f.name) === 'hashRounds');
          console.log(JSON.stringify({ status: res.statusCode, fn: fn && { filename: str(fn.filename), startLine: Number(fn.startLine) } }));
        });
      });
    });
  `], { cwd: root, encoding: 'utf8', timeout: 60000 * timeScale });
  assert.equal(child.status, 0, child.stderr);
  const res = JSON.parse(child.stdout.trim().split('\n').pop());
  assert.equal(res.status, 200);
  const fn = res.fn;
  assert.ok(fn, 'hashRounds was sampled');
  assert.equal(fn.filename, path.join(src, 'hash.ts'));
  assert.equal(fn.startLine, 7);
});

test('in a Worker, the endpoint serves that Worker\'s profile', async () => {
  const worker = new Worker(`
    const { parentPort } = require('node:worker_threads');
    const { listenPprof } = require(${JSON.stringify(path.join(__dirname, '..', '..', 'lib', 'http.js'))});
    function busyInTheWorker() { const end = Date.now() + 20; let x = 0; while (Date.now() < end) x += Math.sqrt(x + 1); return x; }
    const timer = setInterval(busyInTheWorker, 25);
    listenPprof({ port: 0 }).then((served) => parentPort.postMessage(served.port));
    parentPort.on('message', () => { clearInterval(timer); process.exit(0); });
  `, { eval: true });
  try {
    const [port] = await once(worker, 'message');
    const mainTimer = setInterval(function busyOnTheMainThread() {
      const end = Date.now() + 10;
      while (Date.now() < end);
    }, 25);
    let res;
    try {
      res = await request(port, '/debug/pprof/profile?seconds=1');
    } finally {
      clearInterval(mainTimer);
    }
    assert.equal(res.status, 200);
    const names = new Set(samplesOf(res.body).flatMap((s) => s.stack));
    assert.ok(names.has('busyInTheWorker'), 'the Worker\'s work');
    assert.ok(!names.has('busyOnTheMainThread'), 'none of the main thread\'s');
  } finally {
    worker.postMessage('end');
    await once(worker, 'exit');
  }
});

test('options of the wrong type or range throw a TypeError or RangeError at once', async () => {
  const throwing = (error) => ({ get maxSeconds() { throw error; } });
  const trap = new Proxy({}, { get() { throw new Error('trapped'); } });
  const handlerCases = [
    [5, TypeError, /^createPprofHandler: options must be an object \(got a number\)$/],
    ['x', TypeError, /options must be an object/],
    [Symbol('s'), TypeError, /options must be an object \(got a symbol\)/],
    [[], TypeError, /options must be an object \(got an array\)/],
    [() => {}, TypeError, /options must be an object \(got a function\)/],
    ...[0, -1, 1.5, NaN, Infinity, 3601, 1e300].map((v) => [{ maxSeconds: v }, RangeError, /options\.maxSeconds must be an integer from 1 to 3600/]),
    ...['30', 10n, Symbol('s'), null, true, {}].map((v) => [{ maxSeconds: v }, TypeError, /options\.maxSeconds must be an integer from 1 to 3600/]),
    ...[0, -2, 17, NaN, 2 ** 53].map((v) => [{ maxConcurrentProfiles: v }, RangeError, /options\.maxConcurrentProfiles must be an integer from 1 to 16/]),
    [{ maxConcurrentProfiles: '2' }, TypeError, /maxConcurrentProfiles/],
    ...[0, -1, 0.5, NaN, Infinity, 1e7].map((v) => [{ samplingIntervalMicroseconds: v }, RangeError, /options\.samplingIntervalMicroseconds must be a number from 1 to 1000000/]),
    [{ samplingIntervalMicroseconds: '1000' }, TypeError, /samplingIntervalMicroseconds/],
    ...['yes', 1, null].map((v) => [{ sourceMaps: v }, TypeError, /options\.sourceMaps must be a boolean/]),
    ...[5, 'labels', {}, { labelsFor: 'x' }, Symbol('s')].map((v) => [{ spanLabels: v }, TypeError, /options\.spanLabels must be an object with a labelsFor\(traceId, spanId\) method/]),
    [{ spanLabels: trap }, TypeError, /options\.spanLabels\.labelsFor could not be read \(trapped\)/],
    [throwing(new Error('boom')), TypeError, /^createPprofHandler: options\.maxSeconds could not be read \(boom\)$/],
    [throwing(Symbol('thrown')), TypeError, /could not be read \(Symbol\(thrown\)\)/],
    [throwing({ toString() { throw new Error('again'); } }), TypeError, /could not be read \(an unprintable value\)/],
    [trap, TypeError, /could not be read \(trapped\)/],
  ];
  for (const [options, type, message] of handlerCases) {
    assert.throws(() => createPprofHandler(options), (error) => error instanceof type && message.test(error.message),
      `createPprofHandler(${describe(options)})`);
  }
  for (const ok of [undefined, null, {}, { spanLabels: null, sourceMaps: false, maxSeconds: 1, maxConcurrentProfiles: 16 }]) {
    assert.equal(typeof createPprofHandler(ok), 'function', `createPprofHandler(${describe(ok)})`);
  }

  const listenCases = [
    [undefined, TypeError, /^listenPprof: options must be an object with a port/],
    [null, TypeError, /options must be an object with a port/],
    [8080, TypeError, /options must be an object \(got a number\)/],
    [{}, TypeError, /options\.port is required/],
    ...[-1, 65536, 1.5, NaN, Infinity, 1e300].map((port) => [{ port }, RangeError, /options\.port must be an integer from 0 to 65535/]),
    ...['8080', 8080n, Symbol('p'), null].map((port) => [{ port }, TypeError, /options\.port must be an integer from 0 to 65535/]),
    ...['', 5, Symbol('h'), null].map((host) => [{ port: 0, host }, TypeError, /options\.host must be a non-empty string/]),
    [{ port: 0, maxSeconds: 0 }, RangeError, /^listenPprof: options\.maxSeconds must be an integer from 1 to 3600/],
    [{ port: 0, get host() { throw new Error('no host'); } }, TypeError, /options\.host could not be read \(no host\)/],
    [trap, TypeError, /could not be read \(trapped\)/],
  ];
  for (const [options, type, message] of listenCases) {
    assert.throws(() => listenPprof(options), (error) => error instanceof type && message.test(error.message),
      `listenPprof(${describe(options)})`);
  }

  // A port in use is not an option error: the promise rejects.
  const blocker = net.createServer();
  const taken = await listen(blocker);
  try {
    await assert.rejects(listenPprof({ port: taken }), { code: 'EADDRINUSE' });
  } finally {
    blocker.close();
  }
});

test('spanprof/http loads by package name, also into an ES module by name', () => {
  assert.equal(require('spanprof/http'), require('../../lib/http.js'));
  const script = `
    import { createPprofHandler, listenPprof } from 'spanprof/http';
    console.log(typeof createPprofHandler, typeof listenPprof);`;
  const run = spawnSync(process.execPath, ['--input-type=module', '-e', script], { cwd: path.join(__dirname, '..', '..'), encoding: 'utf8' });
  assert.equal(run.status, 0, run.stderr);
  assert.equal(run.stdout.trim(), 'function function');
});

function describe(value) {
  try {
    if (typeof value === 'symbol' || typeof value === 'bigint') return String(value);
    return JSON.stringify(value, (k, v) => (typeof v === 'bigint' || typeof v === 'symbol' ? String(v) : v)) ?? String(value);
  } catch {
    return typeof value;
  }
}
