#!/usr/bin/python3
"""Holds many idle connections through the proxy, for its memory figures.

proxy_idle.py PROXY_PORT UPSTREAM_PORT COUNT keepalive|tunnel

keepalive: each connection makes one proxied GET (to /1k) and then idles.
tunnel:    each connection opens a CONNECT tunnel to the upstream and idles.
Prints "ready" when every connection is established, then holds them until
standard input closes.
"""
import socket
import sys

proxy_port, upstream_port, count, mode = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
conns = []
for i in range(count):
    s = socket.create_connection(("127.0.0.1", proxy_port))
    if mode == "keepalive":
        s.sendall(("GET http://127.0.0.1:%d/1k HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n"
                   % (upstream_port, upstream_port)).encode())
        data = b""
        while b"\r\n\r\n" not in data or len(data) < data.index(b"\r\n\r\n") + 4 + 1024:
            chunk = s.recv(65536)
            if not chunk:
                sys.exit("connection %d closed" % i)
            data += chunk
    else:
        s.sendall(("CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: x\r\n\r\n" % upstream_port).encode())
        # Byte by byte up to the blank line: nothing of the tunnel's own
        # bytes is read, whatever headers the proxy's reply carries.
        data = b""
        while not data.endswith(b"\r\n\r\n"):
            chunk = s.recv(1)
            if not chunk:
                sys.exit("tunnel %d closed" % i)
            data += chunk
        assert data.split(b" ", 2)[1] == b"200", data
    conns.append(s)
print("ready", flush=True)
sys.stdin.read()
