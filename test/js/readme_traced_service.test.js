'use strict';

// The README's "Profile a traced service" path, run as written: its
// tracing.js (the OpenTelemetry NodeSDK with its console exporter and the
// SpanLabelProcessor, startContinuousProfiling into profiles/) and app.js,
// copied out of the README into a project that has the package installed
// under its name, under load, stopped by SIGTERM; then the README's
// `go tool pprof` commands on the files it wrote.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const net = require('node:net');
const http = require('node:http');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const { goPprof, timeScale } = require('./support');

const root = path.resolve(__dirname, '..', '..');
const hasGo = !spawnSync('go', ['version'], { encoding: 'utf8' }).error;
const hasReadme = fs.existsSync(path.join(root, 'README.md'));
// The runs on other Node.js versions and on arm64 copy the code and tests
// without the README; the run in the checkout has it.
const skip = !hasReadme ? 'README.md is not in this copy of the package'
  : hasGo || process.env.CI ? false : 'go is not installed (Debian: apt-get install golang-go); CI runs this';

// The code block after each `<!-- README example: NAME -->` marker.
function readmeExamples() {
  const readme = fs.readFileSync(path.join(root, 'README.md'), 'utf8');
  const examples = {};
  const marker = /<!-- README example: ([\w.]+) -->\n```js\n([\s\S]*?)\n```/g;
  for (let m = marker.exec(readme); m !== null; m = marker.exec(readme)) examples[m[1]] = `${m[2]}\n`;
  return examples;
}

// A project with spanprof installed under its name, and the packages the
// README's install line names (from this checkout's node_modules).
function project() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'spanprof-readme-'));
  const modules = path.join(dir, 'node_modules');
  fs.mkdirSync(modules);
  for (const entry of fs.readdirSync(path.join(root, 'node_modules'))) {
    if (entry.startsWith('.')) continue;
    fs.symlinkSync(path.join(root, 'node_modules', entry), path.join(modules, entry));
  }
  fs.symlinkSync(root, path.join(modules, 'spanprof'));
  return dir;
}

const freePort = () => new Promise((resolve, reject) => {
  const server = net.createServer();
  server.on('error', reject);
  server.listen(0, '127.0.0.1', () => {
    const { port } = server.address();
    server.close(() => resolve(port));
  });
});

const get = (port, route) => new Promise((resolve) => {
  const req = http.get({ host: '127.0.0.1', port, path: route, agent: false }, (res) => {
    res.resume();
    res.on('end', () => resolve(res.statusCode));
  });
  req.on('error', () => resolve(0));
  req.setTimeout(5000 * timeScale, () => req.destroy());
});

const pprof = (cwd, ...args) => goPprof(cwd, args, cwd).stdout;

test('the README\'s traced service: NodeSDK with a real exporter, continuous files that go tool pprof reads by endpoint', { skip }, async () => {
  const examples = readmeExamples();
  assert.deepEqual(Object.keys(examples).sort(), ['app.js', 'tracing.js']);
  const dir = project();
  try {
    for (const [name, code] of Object.entries(examples)) fs.writeFileSync(path.join(dir, name), code);
    const port = await freePort();
    const child = spawn(process.execPath, ['--require', './tracing.js', 'app.js'], {
      cwd: dir,
      env: { ...process.env, PORT: String(port) },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
    const killer = setTimeout(() => child.kill('SIGKILL'), 60000 * timeScale);
    try {
      // Up once it answers; then two seconds of requests on two routes, a
      // bounded number of them.
      const upBy = Date.now() + 20000 * timeScale;
      while ((await get(port, '/health')) !== 200) {
        assert.ok(Date.now() < upBy, `the service did not come up:\n${stderr}`);
        await new Promise((resolve) => setTimeout(resolve, 50));
      }
      const until = Date.now() + 2000 * timeScale;
      let sent = 0;
      while (Date.now() < until && sent < 5000) {
        assert.equal(await get(port, sent % 2 ? '/api/search' : '/api/users'), 200);
        sent += 1;
      }
      child.kill('SIGTERM');
      const { code, signal } = await exited;
      assert.equal(signal, null, stderr);
      assert.equal(code, 0, stderr);
    } finally {
      clearTimeout(killer);
      child.kill('SIGKILL');
    }

    // The console exporter of the SDK printed the spans it exported.
    assert.match(stdout, /name: 'GET \/api\/search'/);
    assert.match(stdout, /'http\.route': '\/api\/search'/);

    const files = fs.readdirSync(path.join(dir, 'profiles'));
    const cpu = files.filter((n) => /^cpu-\d+-0-\d{8}T\d{6}\.\d{3}Z\.pb\.gz$/.test(n)).map((n) => path.join('profiles', n));
    const heap = files.filter((n) => /^heap-\d+-0-\d{8}T\d{6}\.\d{3}Z\.pb\.gz$/.test(n)).map((n) => path.join('profiles', n));
    assert.equal(cpu.length, 1, 'one partial period, written by stop()');
    assert.equal(heap.length, 1);

    const top = pprof(dir, '-top', '-tagfocus=trace_endpoint=GET /api/search', ...cpu);
    const first = top.split('\n').find((line) => /^\s*[\d.]+\w*\s+[\d.]+%/.test(line));
    assert.match(first, /\ssearch$/, top);
    const tags = pprof(dir, '-tags', ...cpu);
    // /api/users does almost no JavaScript of its own: a loaded machine may
    // take none of its samples, so only the route that works is asked for.
    assert.ok(tags.includes('GET /api/search'), `GET /api/search in\n${tags}`);
    assert.match(tags, /http\.route/);
    assert.match(pprof(dir, '-top', '-sample_index=inuse_space', ...heap), /Type: inuse_space/);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
