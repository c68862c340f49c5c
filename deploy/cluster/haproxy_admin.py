#!/usr/bin/env python3
"""Talks to HAProxy's admin socket for the cluster test.

  haproxy_admin.py SOCKET cmd COMMAND...          prints HAProxy's reply
        (several commands: separate them with ";")
  haproxy_admin.py SOCKET status BACKEND SERVER   prints the server's status
  haproxy_admin.py SOCKET wait BACKEND SERVER[,SERVER...] STATUS SECONDS
        waits until each server's status is STATUS (UP, DOWN, MAINT); exit 1
        on time out
"""

import socket
import sys
import time


def ask(path, command):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(2)
        s.connect(path)
        s.sendall(command.encode() + b"\n")
        chunks = []
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            chunks.append(chunk)
    return b"".join(chunks).decode()


def status(path, backend, server):
    """The check state: UP, DOWN or MAINT; "UP 1/2" (going down) counts as UP."""
    lines = ask(path, "show stat").splitlines()
    header = lines[0].lstrip("# ").split(",")
    col = {name: i for i, name in enumerate(header)}
    for line in lines[1:]:
        fields = line.split(",")
        if len(fields) > col["status"] and fields[col["pxname"]] == backend and fields[col["svname"]] == server:
            return fields[col["status"]].split(" ")[0]
    return "MISSING"


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    path, what, args = argv[1], argv[2], argv[3:]
    if what == "cmd":
        sys.stdout.write(ask(path, " ".join(args)))
    elif what == "status":
        print(status(path, args[0], args[1]))
    elif what == "wait":
        deadline = time.monotonic() + float(args[3])
        while True:
            try:
                if all(status(path, args[0], server) == args[2] for server in args[1].split(",")):
                    return 0
            except OSError:
                pass
            if time.monotonic() > deadline:
                return 1
            time.sleep(0.02)
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
