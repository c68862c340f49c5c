"""Python's http.client on one persistent connection to 127.0.0.1:3000."""
import http.client
import sys

conn = http.client.HTTPConnection("127.0.0.1", 3000, timeout=5)
failures = []


def check(method, path, status, body, headers=None, send_body=None):
    conn.request(method, path, body=send_body)
    response = conn.getresponse()
    got = response.read()
    if response.status != status or got != body:
        failures.append(f"{method} {path}: {response.status} {got!r}")
    for name, value in (headers or {}).items():
        if response.getheader(name) != value:
            failures.append(f"{method} {path}: {name} is {response.getheader(name)!r}")
    if response.will_close:
        failures.append(f"{method} {path}: the connection is to close")


check("GET", "/api", 200, b"Hello, Backend",
      {"Content-Type": "text/plain; charset=utf-8", "Content-Length": "14"})
sock = conn.sock
check("HEAD", "/api", 200, b"", {"Content-Length": "14"})
check("GET", "/Api/", 200, b"Hello, Backend")
check("GET", "/missing", 404, b"Cannot GET /missing")
check("POST", "/api", 405, b"Method Not Allowed", {"Allow": "GET, HEAD"}, send_body=b"x=1")
check("PUT", "/api", 405, b"Method Not Allowed", {"Allow": "GET, HEAD"}, send_body=b"")
check("GET", "/1<2>&3", 404, b"Cannot GET /1&lt;2&gt;&amp;3")
for _ in range(20):
    check("GET", "/api", 200, b"Hello, Backend")
if conn.sock is not sock:
    failures.append("http.client opened a second connection")
conn.close()

for f in failures:
    print("http.client:", f, file=sys.stderr)
sys.exit(1 if failures else 0)
