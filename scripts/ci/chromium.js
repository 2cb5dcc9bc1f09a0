'use strict';

// Headless Chromium (Debian's `chromium` package) driven over the DevTools
// protocol on a pipe (--remote-debugging-pipe: commands on fd 3, replies and
// events on fd 4, each message JSON ended by a NUL byte), so that a page can
// be used the way a person would — choose in a <select>, type into a search
// box — and looked at: evaluate(expression), screenshot(file).
//
//   const page = await openPage('/path/to/page.html', { width: 1240, height: 800 });
//   await page.evaluate('document.title');
//   await page.screenshot('/tmp/shot.png');
//   await page.close();

const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { pathToFileURL } = require('node:url');

function findChromium() {
  for (const name of ['chromium', 'chromium-browser']) {
    const found = spawnSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' });
    if (found.status === 0 && found.stdout.trim()) return found.stdout.trim();
  }
  return null;
}

async function openPage(file, { width = 1240, height = 800, timeoutMs = 30_000 } = {}) {
  const browser = findChromium();
  if (browser === null) throw new Error('chromium not found (Debian: apt-get install chromium)');
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'spanprof-chromium-'));
  const flags = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', `--user-data-dir=${profile}`, '--hide-scrollbars',
    '--remote-debugging-pipe', 'about:blank'];
  if (process.getuid && process.getuid() === 0) flags.unshift('--no-sandbox');
  // The browser is not ours to instrument: a sanitizer runtime preloaded into
  // this process (the sanitized test run) must not reach it.
  const env = { ...process.env };
  if (env.SPANPROF_SANITIZED) delete env.LD_PRELOAD;
  const child = spawn(browser, flags, { env, stdio: ['ignore', 'ignore', 'pipe', 'pipe', 'pipe'] });
  let stderr = '';
  child.stdio[2].on('data', (d) => { stderr = (stderr + d).slice(-4000); });

  let nextId = 1;
  const waiting = new Map();
  const listeners = [];
  let buffered = Buffer.alloc(0);
  let failure = null;
  const fail = (err) => {
    failure = failure || err;
    for (const { reject } of waiting.values()) reject(failure);
    waiting.clear();
  };
  child.on('exit', (code, signal) => fail(new Error(`chromium exited (${code ?? signal}): ${stderr}`)));
  child.on('error', fail);
  child.stdio[4].on('data', (chunk) => {
    buffered = Buffer.concat([buffered, chunk]);
    for (let end = buffered.indexOf(0); end >= 0; end = buffered.indexOf(0)) {
      const message = JSON.parse(buffered.subarray(0, end).toString('utf8'));
      buffered = buffered.subarray(end + 1);
      if (message.id !== undefined && waiting.has(message.id)) {
        const { resolve, reject } = waiting.get(message.id);
        waiting.delete(message.id);
        if (message.error) reject(new Error(`${message.error.message} (${message.error.code})`));
        else resolve(message.result);
      } else if (message.method) {
        for (const listener of listeners.slice()) listener(message);
      }
    }
  });
  const send = (method, params = {}, sessionId = undefined) => {
    if (failure) return Promise.reject(failure);
    const id = nextId++;
    const message = { id, method, params };
    if (sessionId !== undefined) message.sessionId = sessionId;
    return new Promise((resolve, reject) => {
      waiting.set(id, { resolve, reject });
      child.stdio[3].write(`${JSON.stringify(message)}\0`);
    });
  };
  const nextEvent = (method, sessionId) => new Promise((resolve) => {
    const listener = (message) => {
      if (message.method !== method || message.sessionId !== sessionId) return;
      listeners.splice(listeners.indexOf(listener), 1);
      resolve(message.params);
    };
    listeners.push(listener);
  });

  const timer = setTimeout(() => fail(new Error(`chromium: no answer in ${timeoutMs} ms`)), timeoutMs);
  const close = async () => {
    clearTimeout(timer);
    try {
      if (!failure) await send('Browser.close');
    } catch {
      // it is closing anyway
    }
    if (child.exitCode === null && child.signalCode === null) {
      await new Promise((resolve) => {
        const kill = setTimeout(() => child.kill('SIGKILL'), 5000);
        child.once('exit', () => { clearTimeout(kill); resolve(); });
      });
    }
    fs.rmSync(profile, { recursive: true, force: true });
  };

  try {
    const { targetId } = await send('Target.createTarget', { url: 'about:blank' });
    const { sessionId } = await send('Target.attachToTarget', { targetId, flatten: true });
    await send('Page.enable', {}, sessionId);
    await send('Emulation.setDeviceMetricsOverride', { width, height, deviceScaleFactor: 1, mobile: false }, sessionId);
    const loaded = nextEvent('Page.loadEventFired', sessionId);
    await send('Page.navigate', { url: pathToFileURL(path.resolve(file)).href }, sessionId);
    await loaded;
    return {
      async evaluate(expression) {
        const { result, exceptionDetails } = await send('Runtime.evaluate',
          { expression, returnByValue: true, awaitPromise: true }, sessionId);
        if (exceptionDetails) throw new Error(`page: ${exceptionDetails.exception?.description ?? exceptionDetails.text}`);
        return result.value;
      },
      async screenshot(out) {
        const { data } = await send('Page.captureScreenshot', { format: 'png', captureBeyondViewport: false }, sessionId);
        fs.mkdirSync(path.dirname(path.resolve(out)), { recursive: true });
        fs.writeFileSync(out, Buffer.from(data, 'base64'));
        return out;
      },
      close,
    };
  } catch (err) {
    await close();
    throw err;
  }
}

module.exports = { openPage, findChromium };
