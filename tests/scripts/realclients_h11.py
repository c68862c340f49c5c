"""The h11 parser as a client reads every kind of answer of 127.0.0.1:3000.

Requests are sent as raw bytes (some are malformed on purpose, which h11
would refuse to write); h11 is told of an equivalent request so that its
client state machine expects the matching answer, then parses what the
service sent. Any framing h11 rejects raises RemoteProtocolError.
"""
import socket
import sys

import h11

failures = []


def receive_events(conn, sock):
    """Yields h11 events, reading from the socket as needed."""
    while True:
        event = conn.next_event()
        if event is h11.NEED_DATA:
            data = sock.recv(65536)
            conn.receive_data(data)
            continue
        yield event
        if isinstance(event, (h11.EndOfMessage, h11.ConnectionClosed)) or event is h11.PAUSED:
            return


def read_answer(conn, sock):
    """Returns (status, headers dict, body, closes) of the next answer."""
    status, headers, body = None, {}, b""
    for event in receive_events(conn, sock):
        if isinstance(event, h11.InformationalResponse):
            continue
        if isinstance(event, h11.Response):
            status = event.status_code
            headers = {k.decode().lower(): v.decode() for k, v in event.headers}
        elif isinstance(event, h11.Data):
            body += event.data
    return status, headers, body, conn.their_state is h11.MUST_CLOSE


def pretend_request(conn, method):
    conn.send(h11.Request(method=method, target="/", headers=[("Host", "x")]))
    conn.send(h11.EndOfMessage())


def exchange(name, raw, answers):
    """Sends `raw` on a fresh connection; `answers` lists, per answer, the
    request method, status, body and whether the connection then closes."""
    conn = h11.Connection(our_role=h11.CLIENT)
    sock = socket.create_connection(("127.0.0.1", 3000), timeout=5)
    try:
        sock.sendall(raw)
        for i, (method, status, body, closes) in enumerate(answers):
            if i > 0:
                conn.start_next_cycle()
            pretend_request(conn, method)
            got = read_answer(conn, sock)
            if got[0] != status or got[2] != body or got[3] != closes:
                failures.append(f"{name}, answer {i + 1}: {got[0]} {got[2]!r} closes={got[3]}")
            if status not in (204, 304) and method != "HEAD" and "content-length" not in got[1]:
                failures.append(f"{name}, answer {i + 1}: no Content-Length")
            if "date" not in got[1]:
                failures.append(f"{name}, answer {i + 1}: no Date")
        if answers[-1][3]:
            if sock.recv(1) != b"":
                failures.append(f"{name}: bytes after the answer that closes")
            conn.receive_data(b"")
            if not isinstance(conn.next_event(), h11.ConnectionClosed):
                failures.append(f"{name}: h11 saw no orderly close")
    except h11.RemoteProtocolError as e:
        failures.append(f"{name}: h11 rejected the answer: {e}")
    except h11.LocalProtocolError as e:
        failures.append(f"{name}: the connection cannot carry the next request: {e}")
    except OSError as e:
        failures.append(f"{name}: {e}")
    finally:
        sock.close()


GET = b"GET /api HTTP/1.1\r\nHost: x\r\n\r\n"
HELLO = b"Hello, Backend"

exchange("200", GET, [("GET", 200, HELLO, False)])
exchange("HEAD 200", b"HEAD /api HTTP/1.1\r\nHost: x\r\n\r\n", [("HEAD", 200, b"", False)])
exchange("404", b"GET /missing HTTP/1.1\r\nHost: x\r\n\r\n", [("GET", 404, b"Cannot GET /missing", False)])
exchange("HEAD 404", b"HEAD /missing HTTP/1.1\r\nHost: x\r\n\r\n", [("HEAD", 404, b"", False)])
exchange("405", b"DELETE /api HTTP/1.1\r\nHost: x\r\n\r\n", [("DELETE", 405, b"Method Not Allowed", False)])
exchange("400 method", b"get /api HTTP/1.1\r\nHost: x\r\n\r\n", [("GET", 400, b"Invalid http method", False)])
BAD_NAME = b"GET /api HTTP/1.1\r\nBad Name: 1\r\n\r\n"
exchange("400 malformed head", BAD_NAME,
         [("GET", 400, b'error when reading request headers: invalid header key "Bad name". Buffer size=%d, '
                        b'contents: "GET /api HTTP/1.1\\r\\nBad name: 1\\r\\n\\r\\n"' % len(BAD_NAME), True)])
exchange("413", b"POST /api HTTP/1.1\r\nHost: x\r\nContent-Length: 4194305\r\n\r\n",
         [("POST", 413, b"Request Entity Too Large", True)])
exchange("431 with close", b"GET /api HTTP/1.1\r\nX-Pad: " + b"a" * 5000 + b"\r\n\r\n",
         [("GET", 431, b"Request Header Fields Too Large", True)])
exchange("HTTP/1.0 closes", b"GET /api HTTP/1.0\r\n\r\n", [("GET", 200, HELLO, True)])
exchange("HTTP/1.0 keep-alive", b"GET /api HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" + GET,
         [("GET", 200, HELLO, False), ("GET", 200, HELLO, False)])
exchange("interim answer", b"GET /api HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nhi",
         [("GET", 200, HELLO, False)])
exchange("pipelined", GET + b"HEAD /api HTTP/1.1\r\nHost: x\r\n\r\n" + b"GET /nope HTTP/1.1\r\nHost: x\r\n\r\n"
         + b"PATCH /api HTTP/1.1\r\nHost: x\r\n\r\n" + GET + b"GET /api HTTP/1.1\r\nConnection: close\r\n\r\n" + GET,
         [("GET", 200, HELLO, False), ("HEAD", 200, b"", False), ("GET", 404, b"Cannot GET /nope", False),
          ("PATCH", 405, b"Method Not Allowed", False), ("GET", 200, HELLO, False), ("GET", 200, HELLO, True)])

for f in failures:
    print("h11:", f, file=sys.stderr)
sys.exit(1 if failures else 0)
