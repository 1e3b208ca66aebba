#!/usr/bin/python3
"""What the control port costs the proxy: threads, resident memory and open
descriptors of a running proxy, idle, with IDLE idle control connections, and
during a storm of STORM connections that make BlockSites calls back to back
for SECONDS (each call a new list, so each restarts the proxy).

control_load.py PID [IDLE [STORM [SECONDS]]]   (3000, 200, 20 unless told)

The proxy (process PID) must listen on 127.0.0.1:9090. Prints one line per
phase: threads, resident memory in MiB and descriptors (for the storm, the
most seen in samples every 50 ms, and the calls answered).
"""
import asyncio
import os
import socket
import sys
import time

pid = int(sys.argv[1])
idle_count = int(sys.argv[2]) if len(sys.argv) > 2 else 3000
storm_count = int(sys.argv[3]) if len(sys.argv) > 3 else 200
seconds = float(sys.argv[4]) if len(sys.argv) > 4 else 20.0


def status():
    threads = rss = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Threads:"):
                threads = int(line.split()[1])
            elif line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    fds = len(os.listdir("/proc/%d/fd" % pid))
    return threads, rss / 1024.0, fds


def settled(limit=60.0):
    """The status once threads and descriptors have stayed the same for a
    second (or after `limit` seconds): the proxy has caught up."""
    last, since, started = None, time.monotonic(), time.monotonic()
    while True:
        now = status()
        if last is None or now[0] != last[0] or now[2] != last[2]:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= 1.0 or time.monotonic() - started > limit:
            return now
        time.sleep(0.1)


def report(phase, threads, rss, fds, extra=""):
    print("%-34s threads %5d  rss %8.1f MiB  fds %5d%s" % (phase, threads, rss, fds, extra), flush=True)


# --- the value stream, as a controller writes it ---------------------------------

def uint(v):
    if v < 0x80:
        return bytes([v])
    b = v.to_bytes((v.bit_length() + 7) // 8, "big")
    return bytes([256 - len(b)]) + b


def framed(payload):
    return uint(len(payload)) + payload


def text(s):
    return uint(len(s)) + s


REQUEST_DEFINITION = (bytes.fromhex("2FFF81030101") + text(b"Request") + bytes.fromhex("01FF8200010201")
                      + text(b"ServiceMethod") + bytes.fromhex("010C0001") + text(b"Seq") + bytes.fromhex("0106000000"))
LIST_DEFINITION = bytes.fromhex("0CFF830201 02FF840001 0C0000".replace(" ", ""))


async def read_message(reader):
    first = (await reader.readexactly(1))[0]
    if first < 0x80:
        count = first
    else:
        count = int.from_bytes(await reader.readexactly(256 - first), "big")
    return await reader.readexactly(count)


def is_value(payload):
    # The type id leads the message: an odd (negative) one defines a type.
    first = payload[0]
    u = first if first < 0x80 else int.from_bytes(payload[1:1 + 256 - first], "big")
    return u & 1 == 0


async def read_reply(reader):
    values = 0
    while values < 2:  # the header, then the body; definitions come before them
        if is_value(await read_message(reader)):
            values += 1


async def caller(index, deadline, answered):
    reader, writer = await asyncio.open_connection("127.0.0.1", 9090)
    seq = 0
    while time.monotonic() < deadline:
        sites = [b"site%d-%d.example" % (index, seq % 2)]
        if seq == 0:
            writer.write(REQUEST_DEFINITION + framed(b"\xff\x82\x01" + text(b"VarnelProxy.BlockSites") + b"\x00")
                         + LIST_DEFINITION + framed(b"\xff\x84\x00" + uint(1) + text(sites[0])))
        else:
            writer.write(framed(b"\xff\x82\x01" + text(b"VarnelProxy.BlockSites") + b"\x01" + uint(seq) + b"\x00")
                         + framed(b"\xff\x84\x00" + uint(1) + text(sites[0])))
        await writer.drain()
        await read_reply(reader)
        answered[0] += 1
        seq += 1
    writer.close()


async def storm():
    answered = [0]
    deadline = time.monotonic() + seconds
    tasks = [asyncio.create_task(caller(i, deadline, answered)) for i in range(storm_count)]
    most = [0, 0.0, 0]
    while not all(t.done() for t in tasks):
        t, r, f = status()
        most = [max(most[0], t), max(most[1], r), max(most[2], f)]
        await asyncio.sleep(0.05)
    for t in tasks:
        t.result()
    return most, answered[0]


report("idle", *settled())
held = []
for i in range(idle_count):
    held.append(socket.create_connection(("127.0.0.1", 9090)))
report("%d idle control connections" % idle_count, *settled())
for s in held:
    s.close()
held.clear()
report("after they closed", *settled())
(threads, rss, fds), calls = asyncio.run(storm())
report("storm of %d callers, %gs (most)" % (storm_count, seconds), threads, rss, fds,
       "  calls answered %d (%.0f/s)" % (calls, calls / seconds))
report("after the storm", *settled())
