#!/usr/bin/python3
"""Times the set-up of tunnels, for bench/proxy_load.sh.

tunnel_setup.py setup VIA_PORT TARGET_PORT COUNT cached|fresh
    COUNT tunnels one after another, each on a new connection: the time from
    CONNECT sent to the proxy's answer read. VIA_PORT 0 means no proxy: a
    direct TCP connect (for "fresh" names, the system's lookup and the
    connect, as a client that resolves names itself). "cached": one name,
    asked once before the timing starts; "fresh": a name never asked before
    for each tunnel. Prints the median and the 90th percentile in ms.

tunnel_setup.py probe VIA_PORT TARGET_PORT SLOW_COUNT
    SLOW_COUNT tunnels to names the DNS server answers late, then one to a
    name it answers at once: prints that last tunnel's set-up time in ms.

Names end in ".bench" and carry a random part, so that no run finds the
names of another in a cache.
"""
import os
import socket
import sys
import time

mode, via_port, target_port = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
run_id = os.urandom(4).hex()


def open_tunnel(host):
    """CONNECT through the proxy; returns the seconds to its answer."""
    s = socket.create_connection(("127.0.0.1", via_port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    started = time.perf_counter()
    s.sendall(("CONNECT %s:%d HTTP/1.1\r\nHost: %s:%d\r\n\r\n" % (host, target_port, host, target_port)).encode())
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(4096)
        if not chunk:
            sys.exit("tunnel to %s closed: %r" % (host, data))
        data += chunk
    took = time.perf_counter() - started
    assert data.split(b" ", 2)[1] == b"200", data
    s.close()
    return took


def connect_directly(host):
    started = time.perf_counter()
    s = socket.create_connection((host, target_port))
    took = time.perf_counter() - started
    s.close()
    return took


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))]


if mode == "setup":
    count, kind = int(sys.argv[4]), sys.argv[5]
    cached = "cached-%s.bench" % run_id
    times = []
    if via_port == 0:
        # A client with the name in its own cache connects to the address.
        name = "127.0.0.1" if kind == "cached" else None
        for i in range(count):
            times.append(connect_directly(name or "fresh%d-%s.bench" % (i, run_id)))
    else:
        open_tunnel(cached)
        for i in range(count):
            times.append(open_tunnel(cached if kind == "cached" else "fresh%d-%s.bench" % (i, run_id)))
    print("%.3f %.3f" % (percentile(times, 0.5) * 1000, percentile(times, 0.9) * 1000))
elif mode == "probe":
    slow = int(sys.argv[4])
    held = []
    for i in range(slow):
        s = socket.create_connection(("127.0.0.1", via_port))
        s.sendall(("CONNECT slow%d-%s.bench:%d HTTP/1.1\r\nHost: x\r\n\r\n" % (i, run_id, target_port)).encode())
        held.append(s)
    time.sleep(0.05)  # the slow requests are in before the fast one
    print("%.3f" % (open_tunnel("fast-%s.bench" % run_id) * 1000))
    for s in held:
        s.close()
else:
    sys.exit("unknown mode " + mode)
