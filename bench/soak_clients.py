#!/usr/bin/python3
"""Clients of the soak benchmark (bench/soak.sh), speaking to the proxy.

soak_clients.py PROXY_PORT UPSTREAM_PORT tunnels COUNT STOP_FILE
    COUNT tunnels to the upstream, each carrying keep-alive GETs of /1k until
    STOP_FILE exists; a tunnel cut by a restart is opened again.
soak_clients.py PROXY_PORT UPSTREAM_PORT short COUNT
    COUNT short connections, one proxied GET of /1k each.
soak_clients.py PROXY_PORT UPSTREAM_PORT open-close COUNT
    COUNT tunnels opened (one round trip each), then all closed.

Prints one line: "<name> done=N restart_closes=N refused=N errors=N [first
error]". A restart closes the connections open at that moment: those count
apart from errors (a wrong reply, a 502, a time-out). A refused connection
counts apart from both: the proxy port stays open across restarts, so there
should be none.
"""
import os
import socket
import sys
import threading
import time

proxy_port, upstream_port, mode, count = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
TIMEOUT = 10
# Inside a tunnel the request goes to the upstream itself; on the proxy port
# it names the upstream in an absolute URL and closes after the reply.
GET = ("GET /1k HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % upstream_port).encode()
PROXIED_GET = ("GET http://127.0.0.1:%d/1k HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n"
               % (upstream_port, upstream_port)).encode()
CONNECT = ("CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (upstream_port, upstream_port)).encode()
ESTABLISHED = b"HTTP/1.0 200 OK\r\n\r\n"

lock = threading.Lock()
stats = {"done": 0, "restart_closes": 0, "refused": 0, "errors": 0, "first": ""}


def note(key, detail=""):
    with lock:
        stats[key] += 1
        if key == "errors" and not stats["first"]:
            stats["first"] = detail


class Cut(Exception):
    """The proxy closed the connection: what a restart does."""


class Refused(Exception):
    """Nothing listened on the proxy port."""


def recv_exact(s, n):
    data = b""
    while len(data) < n:
        try:
            chunk = s.recv(n - len(data))
        except (ConnectionResetError, BrokenPipeError):
            raise Cut()
        if not chunk:
            raise Cut()
        data += chunk
    return data


def read_response(s):
    """One response with a Content-Length body; returns (status line, body)."""
    head = b""
    while b"\r\n\r\n" not in head:
        try:
            chunk = s.recv(4096)
        except (ConnectionResetError, BrokenPipeError):
            raise Cut()
        if not chunk:
            raise Cut()
        head += chunk
    header, _, rest = head.partition(b"\r\n\r\n")
    lines = header.split(b"\r\n")
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    body = rest + (recv_exact(s, length - len(rest)) if length > len(rest) else b"")
    return lines[0], body[:length]


def connect():
    try:
        s = socket.create_connection(("127.0.0.1", proxy_port), timeout=TIMEOUT)
    except ConnectionRefusedError:
        raise Refused()
    s.settimeout(TIMEOUT)
    return s


def send(s, data):
    try:
        s.sendall(data)
    except (ConnectionResetError, BrokenPipeError):
        raise Cut()


def open_tunnel():
    s = connect()
    send(s, CONNECT)
    got = recv_exact(s, len(ESTABLISHED))
    if got != ESTABLISHED:
        raise ValueError("tunnel answered %r" % got)
    return s


def round_trip(s):
    send(s, GET)
    status, body = read_response(s)
    if not status.startswith(b"HTTP/1.1 200") or len(body) != 1024:
        raise ValueError("reply %r with %d bytes" % (status, len(body)))


def guarded(step):
    """Runs one step; sorts its failure into restart closes and errors."""
    try:
        step()
        return True
    except Refused:
        note("refused")
        time.sleep(0.002)
    except (Cut, ConnectionResetError, ConnectionAbortedError, BrokenPipeError):
        note("restart_closes")
        time.sleep(0.002)
    except Exception as e:  # a wrong reply, a time-out
        note("errors", repr(e))
    return False


def busy_tunnel(stop_file):
    s = None
    while not os.path.exists(stop_file):
        if s is None:
            def opened():
                nonlocal s
                s = open_tunnel()
            if not guarded(opened):
                continue
        if guarded(lambda: round_trip(s)):
            note("done")
        else:
            s.close()
            s = None
    if s is not None:
        s.close()


def short_connections(n):
    for _ in range(n):
        def one():
            s = connect()
            try:
                send(s, PROXIED_GET)
                status, body = read_response(s)
                if not status.startswith(b"HTTP/1.1 200") or len(body) != 1024:
                    raise ValueError("reply %r with %d bytes" % (status, len(body)))
            finally:
                s.close()
        if guarded(one):
            note("done")


def open_close(n):
    tunnels = []
    for _ in range(n):
        def one():
            s = open_tunnel()
            tunnels.append(s)
            send(s, GET)
            read_response(s)
        if guarded(one):
            note("done")
    for s in tunnels:
        s.close()


if mode == "tunnels":
    stop_file = sys.argv[5]
    threads = [threading.Thread(target=busy_tunnel, args=(stop_file,)) for _ in range(count)]
elif mode == "short":
    per = count // 8
    threads = [threading.Thread(target=short_connections, args=(per + (1 if i < count % 8 else 0),)) for i in range(8)]
elif mode == "open-close":
    threads = [threading.Thread(target=open_close, args=(count,))]
else:
    sys.exit("unknown mode " + mode)
for t in threads:
    t.start()
for t in threads:
    t.join()
print("%s done=%d restart_closes=%d refused=%d errors=%d %s" % (mode, stats["done"], stats["restart_closes"],
                                                               stats["refused"], stats["errors"], stats["first"]),
      flush=True)
