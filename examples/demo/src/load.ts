// Bounded load against the demo service, in a process of its own so that the
// service's loop and profiles are the service's alone:
//   node dist/load.js PORT SECONDS CONCURRENCY MAX_REQUESTS CHOSEN_TRACE_ID [PAUSE_MS]
// Every eighth request is a call of the chosen trace (a `traceparent` header
// with its trace id) to /report; the rest are new traces spread over the
// routes; each connection waits PAUSE_MS (default 0) between its requests.
// Prints one JSON line with the counts when done.

import * as http from 'node:http';
import * as crypto from 'node:crypto';

const [port, seconds, concurrency, maxRequests] = process.argv.slice(2, 6).map(Number);
const chosenTrace = process.argv[6];
const pauseMs = Number(process.argv[7]) || 0;
const deadline = Date.now() + seconds * 1000;
const agent = new http.Agent({ keepAlive: true, maxSockets: concurrency });
const paths = ['/api/users', '/api/search?q=spanprof', '/report', '/api/search?q=pprof'];

let sent = 0;
let ok = 0;
let failed = 0;
let chosen = 0;

function get(path: string, headers: http.OutgoingHttpHeaders): Promise<boolean> {
  return new Promise((resolve) => {
    const req = http.get({ host: '127.0.0.1', port, path, agent, headers, timeout: 5000 }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode === 200));
    });
    req.on('timeout', () => req.destroy(new Error('timeout')));
    req.on('error', () => resolve(false));
  });
}

async function client() {
  while (Date.now() < deadline && sent < maxRequests) {
    const n = sent++;
    let path = paths[n % paths.length]!;
    const headers: http.OutgoingHttpHeaders = {};
    if (n % 8 === 7) {
      path = '/report';
      headers.traceparent = `00-${chosenTrace}-${crypto.randomBytes(8).toString('hex')}-01`;
      chosen++;
    }
    if (await get(path, headers)) ok++;
    else failed++;
    if (pauseMs > 0) await new Promise((resolve) => setTimeout(resolve, pauseMs));
  }
}

async function main() {
  const clients = [];
  for (let i = 0; i < concurrency; i++) clients.push(client());
  await Promise.all(clients);
  agent.destroy();
  process.stdout.write(`${JSON.stringify({ sent, ok, failed, chosen })}\n`);
}

main();
