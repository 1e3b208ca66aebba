#!/usr/bin/env python3
"""CPU that `proxy` spends on one request, or one upstream reply, whose header
holds N lines with an empty value ("X:"), and the status its client gets.

    bench/header_lines.py PROXY N client|upstream [PIECE]

PIECE sends the client's request in writes of that many bytes (all at once
by default). Runs itself inside the test network namespace; the upstream is
a small server of this script on 127.0.0.1.
"""
import os
import socket
import subprocess
import sys
import threading
import time

if os.environ.get("VP_IN_NETNS") != "1":
    here = os.path.dirname(os.path.abspath(__file__))
    os.execv(os.path.join(here, "..", "scripts", "netns-run.sh"),
             ["netns-run.sh", sys.executable, os.path.abspath(__file__)] + sys.argv[1:])

proxy_bin, lines, side = sys.argv[1], int(sys.argv[2]), sys.argv[3]
piece = int(sys.argv[4]) if len(sys.argv) > 4 else 0
PORT = 18080


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def read_header(conn):
    data = bytearray()
    while True:
        got = conn.recv(1 << 16)
        if not got:
            return None
        start = max(0, len(data) - 3)
        data += got
        if data.find(b"\r\n\r\n", start) >= 0:
            return data


upstream = socket.socket()
upstream.bind(("127.0.0.1", 0))
upstream.listen(16)


def serve():
    while True:
        conn, _ = upstream.accept()
        if read_header(conn) is None:
            conn.close()
            continue
        head = b"HTTP/1.1 200 OK\r\n" + (b"X:\r\n" * lines if side == "upstream" else b"")
        try:
            conn.sendall(head + b"Content-Length: 2\r\nConnection: close\r\n\r\nok")
        except OSError:
            pass
        conn.close()


threading.Thread(target=serve, daemon=True).start()
proxy = subprocess.Popen([proxy_bin, "-port", str(PORT)], stderr=subprocess.DEVNULL)
for _ in range(200):
    try:
        socket.create_connection(("127.0.0.1", PORT)).close()
        break
    except OSError:
        time.sleep(0.05)
time.sleep(0.3)

request = f"GET http://127.0.0.1:{upstream.getsockname()[1]}/ HTTP/1.1\r\nHost: x\r\n".encode()
if side == "client":
    request += b"X:\r\n" * lines
request += b"Connection: close\r\n\r\n"

before, start = cpu_seconds(proxy.pid), time.time()
client = socket.create_connection(("127.0.0.1", PORT))
client.settimeout(300)


def send():
    try:
        step = piece or len(request)
        for at in range(0, len(request), step):
            client.sendall(request[at:at + step])
    except OSError:
        pass


sender = threading.Thread(target=send)
sender.start()
reply = bytearray()
try:
    while True:
        got = client.recv(1 << 16)
        if not got:
            break
        reply += got
except OSError as e:
    reply += f" ({e})".encode()
reply = bytes(reply)
elapsed, cpu = time.time() - start, cpu_seconds(proxy.pid) - before
status = reply.split(b"\r\n", 1)[0].decode(errors="replace")
print(f"{side}: {lines} empty lines, pieces of {piece or 'all'}: {status!r} "
      f"after {elapsed:.2f} s, proxy CPU {cpu:.2f} s")
client.close()
proxy.kill()
proxy.wait()
