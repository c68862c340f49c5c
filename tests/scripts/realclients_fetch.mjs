// Node.js's built-in fetch (a strict parser) against 127.0.0.1:3000: GET,
// HEAD, 404 and 405, all on one kept-alive connection.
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

// Local ports of this process's connections to the service.
function connectionsToService() {
  const out = execFileSync('ss', ['-Htnp', 'state', 'established', 'dport', '=', ':3000'], { encoding: 'utf8' });
  return out.split('\n').filter((line) => line.includes(`pid=${process.pid},`)).length;
}

const greeting = { 'content-type': 'text/plain; charset=utf-8', 'content-length': '14' };
for (let round = 0; round < 3; ++round) {
  await check('GET', '/api', 200, 'Hello, Backend', greeting);
  await check('HEAD', '/api', 200, '', greeting);
  await check('GET', '/missing', 404, 'Cannot GET /missing', { 'content-length': '19' });
  await check('POST', '/api', 405, 'Method Not Allowed', { allow: 'GET, HEAD' });
  await check('GET', '/API/', 200, 'Hello, Backend');
}
const connections = connectionsToService();
if (connections !== 1) failures.push(`${connections} connections to the service instead of one re-used`);

for (const f of failures) console.error('fetch:', f);
process.exit(failures.length ? 1 : 0);
