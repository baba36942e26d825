#!/usr/bin/env python3
"""Hostile clients for load measurements: holds N idle connections, or N
slow-dribble clients (one header line every few seconds), or N header-flood
connections (8 KB header lines without end), against host:port, for a given
time. Prints how many connections it held and how many the server closed.

  bench/hostile_clients.py --port 8080 --idle 10000 --seconds 20
  bench/hostile_clients.py --port 8080 --dribble 1000 --flood 10 --seconds 30
"""
import argparse
import selectors
import socket
import time


def connect(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setblocking(False)
    s.connect_ex(("127.0.0.1", port))
    return s


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--idle", type=int, default=0)
    ap.add_argument("--dribble", type=int, default=0)
    ap.add_argument("--flood", type=int, default=0)
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--dribble-every", type=float, default=4.0)
    args = ap.parse_args()

    sel = selectors.DefaultSelector()
    kinds = {}
    closed = {"idle": 0, "dribble": 0, "flood": 0}
    for kind, n in (("idle", args.idle), ("dribble", args.dribble), ("flood", args.flood)):
        for _ in range(n):
            s = connect(args.port)
            kinds[s] = kind
            sel.register(s, selectors.EVENT_READ)
    print(f"opened idle={args.idle} dribble={args.dribble} flood={args.flood}", flush=True)

    started = set()
    flood_line = b"X-Flood: " + b"a" * 8000 + b"\r\n"
    start = time.monotonic()
    next_dribble = start
    lines = {}
    while time.monotonic() - start < args.seconds:
        now = time.monotonic()
        if args.dribble and now >= next_dribble:
            for s, kind in list(kinds.items()):
                if kind != "dribble":
                    continue
                n = lines.get(s, 0)
                try:
                    s.send(b"GET / HTTP/1.1\r\n" if n == 0 else b"X-%d: 1\r\n" % n)
                except OSError:
                    pass
                lines[s] = n + 1
            next_dribble = now + args.dribble_every
        for s, kind in list(kinds.items()):
            if kind != "flood":
                continue
            try:
                if s not in started:
                    s.send(b"GET / HTTP/1.1\r\n")
                    started.add(s)
                s.send(flood_line)
            except (BlockingIOError, OSError):
                pass
        for key, _ in sel.select(timeout=0.05):
            s = key.fileobj
            try:
                data = s.recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if not data:
                closed[kinds[s]] += 1
                sel.unregister(s)
                s.close()
                kind = kinds.pop(s)
                lines.pop(s, None)
                if kind in ("flood", "dribble"):
                    # An attacker comes back at once with a new connection.
                    n = connect(args.port)
                    kinds[n] = kind
                    sel.register(n, selectors.EVENT_READ)
    print(f"closed by the server: {closed}", flush=True)


if __name__ == "__main__":
    main()
