// Node.js's built-in fetch (a strict parser) against 127.0.0.1:3000: GET,
// 404 and 405 on one kept-alive connection, and HEAD.
import { execFileSync } from 'node:child_process';

const base = 'http://127.0.0.1:3000';
const failures = [];

async function check(method, path, status, body, headers = {}) {
  const response = await fetch(base + path, { method, body: method === 'POST' ? 'x=1' : undefined });
  const text = await response.text();
  if (response.status !== status || text !== body) {
    failures.push(`${method} ${path}: ${response.status} ${JSON.stringify(text)}`);
  }
  for (const [name, value] of Object.entries(headers)) {
    if (response.headers.get(name) !== value) {
      failures.push(`${method} ${path}: ${name} is ${JSON.stringify(response.headers.get(name))}`);
    }
  }
}

// Every connection this process has had to the service, by local address.
const seen = new Set();
function noteConnections() {
  const out = execFileSync('ss', ['-Htnp', 'state', 'established', 'dport', '=', ':3000'], { encoding: 'utf8' });
  for (const line of out.split('\n')) {
    if (line.includes(`pid=${process.pid},`)) seen.add(line.trim().split(/\s+/)[2]);
  }
  return seen.size;
}

// fetch hands a connection back to its pool a moment after the answer has
// been read; a short pause lets every request find the kept-alive one.
const pause = () => new Promise((resolve) => setTimeout(resolve, 10));
const greeting = { 'content-type': 'text/plain; charset=utf-8', 'content-length': '14' };
for (let round = 0; round < 3; ++round) {
  await check('GET', '/api', 200, 'Hello, Backend', greeting);
  await pause();
  await check('GET', '/missing', 404, 'Cannot GET /missing', { 'content-length': '19' });
  await pause();
  await check('POST', '/api', 405, 'Method Not Allowed', { allow: 'GET, HEAD' });
  await pause();
  await check('GET', '/API/', 200, 'Hello, Backend');
  await pause();
  noteConnections();
}
if (noteConnections() !== 1) failures.push(`12 requests took ${seen.size} connections instead of one`);
// fetch closes its connection after every HEAD request by design, whatever
// the answer, so HEAD is checked for its answer alone.
await check('HEAD', '/api', 200, '', greeting);
await check('HEAD', '/missing', 404, '', { 'content-length': '20' });

for (const f of failures) console.error('fetch:', f);
process.exit(failures.length ? 1 : 0);
