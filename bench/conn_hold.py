#!/usr/bin/env python3
"""Many concurrent keep-alive connections at a low request rate, for bench/connections.sh.

  conn_hold.py --port P --conns N [--proto h1|h2] [--hold 60] [--interval 10]
               [--open-timeout 120] [--request-timeout 10] [--batch 500] [--progress 5]

Opens N connections to 127.0.0.1:P (HTTP/1.1, or cleartext HTTP/2 with prior knowledge, one
connection per client either way), each answering one request before it counts as open. Once all
are open (or --open-timeout has passed), holds them for --hold seconds. Every connection sends one
request about every --interval seconds (uniformly 0.5 to 1.5 times it, so the load is spread),
alternately GET /health and a bypassed POST /v1/chat/completions with a small JSON body, one
request at a time. Then waits for the requests in flight, counts the connections still open and
free of errors, and closes them all.

Prints "OPEN ..." when the opening phase ends, "PROGRESS ..." every --progress seconds and at the
end one line "RESULT <json>". Exits 0 only if every connection opened, was held to the end and no
request failed. Connects to 127.0.0.1 only. Standard library only.
"""

import argparse
import asyncio
import json
import random
import struct
import sys
import time

BODY = json.dumps(
    {"model": "m", "messages": [{"role": "user", "content": "Say hello in one word."}]},
    separators=(",", ":"),
).encode()


class Totals:
    def __init__(self):
        self.open_now = 0
        self.open_peak = 0
        self.opened = 0
        self.open_failures = {}
        self.requests = {"health": 0, "chat": 0}
        self.errors = {}  # kind -> count: read, timeout, status <code>, ...
        self.closed_early = 0
        self.latencies = []

    def error(self, kind):
        self.errors[kind] = self.errors.get(kind, 0) + 1

    def open_failure(self, kind):
        self.open_failures[kind] = self.open_failures.get(kind, 0) + 1

    def up(self):
        self.open_now += 1
        self.opened += 1
        self.open_peak = max(self.open_peak, self.open_now)

    def down(self):
        self.open_now -= 1


class RequestFailed(Exception):
    def __init__(self, kind):
        super().__init__(kind)
        self.kind = kind


def kind_of(exc):
    if isinstance(exc, RequestFailed):
        return exc.kind
    if isinstance(exc, asyncio.TimeoutError):
        return "timeout"
    if isinstance(exc, (asyncio.IncompleteReadError, ConnectionError, EOFError)):
        return "read"
    return type(exc).__name__


# --- HTTP/1.1 -------------------------------------------------------------------------------


class H1Conn:
    def __init__(self, port):
        self.port = port
        self.reader = self.writer = None

    async def open(self, timeout):
        self.reader, self.writer = await asyncio.wait_for(
            asyncio.open_connection("127.0.0.1", self.port), timeout
        )

    async def request(self, chat):
        if chat:
            self.writer.write(
                b"POST /v1/chat/completions HTTP/1.1\r\nhost: 127.0.0.1\r\n"
                b"content-type: application/json\r\nx-quorvane-bypass: true\r\n"
                b"content-length: %d\r\n\r\n%s" % (len(BODY), BODY)
            )
        else:
            self.writer.write(b"GET /health HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n")
        head = await self.reader.readuntil(b"\r\n\r\n")
        status = int(head.split(b" ", 2)[1])
        length, chunked, close = 0, False, False
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            name, value = name.strip().lower(), value.strip().lower()
            if name == b"content-length":
                length = int(value)
            elif name == b"transfer-encoding" and b"chunked" in value:
                chunked = True
            elif name == b"connection" and value == b"close":
                close = True
        if chunked:
            while True:
                size = int((await self.reader.readuntil(b"\r\n")).split(b";")[0], 16)
                await self.reader.readexactly(size + 2)
                if size == 0:
                    break
        elif length:
            await self.reader.readexactly(length)
        if close:
            raise RequestFailed("server closed keep-alive")
        return status

    def alive(self):
        return (
            self.writer is not None
            and not self.writer.is_closing()
            and not self.reader.at_eof()
            and self.reader.exception() is None
        )

    def close(self):
        if self.writer is not None:
            self.writer.close()


# --- HTTP/2 (a minimal client: one request stream at a time per connection) ----------------

H2_DATA, H2_HEADERS, H2_RST, H2_SETTINGS, H2_PING, H2_GOAWAY = 0, 1, 3, 4, 6, 7
# Responses whose :status is in the static table come as one indexed byte.
STATIC_STATUS = {0x88: 200, 0x89: 204, 0x8A: 206, 0x8B: 304, 0x8C: 400, 0x8D: 404, 0x8E: 500}


def h2_frame(ftype, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([ftype, flags]) + struct.pack(">I", stream) + payload


def hpack_literal(name, value):
    return b"\x00" + bytes([len(name)]) + name + bytes([len(value)]) + value


class H2Conn:
    def __init__(self, port):
        self.port = port
        self.writer = None
        self.next_id = 1
        self.pending = None  # (stream id, future of the status)
        self.status = None
        self.closed = False
        self.task = None

    async def open(self, timeout):
        self.reader, self.writer = await asyncio.wait_for(
            asyncio.open_connection("127.0.0.1", self.port), timeout
        )
        self.settings = asyncio.get_running_loop().create_future()
        # No push, 1 MiB stream windows and a 1 GiB connection window: the few small answers of
        # a run never need a window update.
        settings = struct.pack(">HI", 2, 0) + struct.pack(">HI", 4, 1 << 20)
        self.writer.write(
            b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
            + h2_frame(H2_SETTINGS, 0, 0, settings)
            + h2_frame(8, 0, 0, struct.pack(">I", 1 << 30))
        )
        self.task = asyncio.create_task(self.read_loop())
        await asyncio.wait_for(asyncio.shield(self.settings), timeout)

    def finish(self, result=None, exc=None):
        if self.pending is not None:
            fut = self.pending[1]
            self.pending = None
            if not fut.done():
                if exc is not None:
                    fut.set_exception(exc)
                else:
                    fut.set_result(result)

    async def read_loop(self):
        try:
            while True:
                head = await self.reader.readexactly(9)
                length = int.from_bytes(head[:3], "big")
                ftype, flags = head[3], head[4]
                sid = int.from_bytes(head[5:9], "big") & 0x7FFFFFFF
                payload = await self.reader.readexactly(length) if length else b""
                current = self.pending[0] if self.pending else None
                if ftype == H2_SETTINGS and not flags & 1:
                    self.writer.write(h2_frame(H2_SETTINGS, 1, 0))
                    if not self.settings.done():
                        self.settings.set_result(True)
                elif ftype == H2_PING and not flags & 1:
                    self.writer.write(h2_frame(H2_PING, 1, 0, payload))
                elif ftype == H2_HEADERS and sid == current:
                    block = payload
                    if flags & 0x8:  # padded
                        block = block[1 : len(block) - block[0]]
                    if flags & 0x20:  # priority
                        block = block[5:]
                    self.status = STATIC_STATUS.get(block[0], 0) if block else 0
                    if flags & 1:
                        self.finish(self.status)
                elif ftype == H2_DATA and sid == current and flags & 1:
                    self.finish(self.status)
                elif ftype == H2_RST and sid == current:
                    self.finish(exc=RequestFailed("stream reset"))
                elif ftype == H2_GOAWAY:
                    break
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        self.closed = True
        if not self.settings.done():
            self.settings.set_exception(ConnectionError("closed before settings"))
        self.finish(exc=ConnectionError("connection closed"))

    async def request(self, chat):
        if self.closed:
            raise ConnectionError("connection closed")
        sid = self.next_id
        self.next_id += 2
        fut = asyncio.get_running_loop().create_future()
        self.pending = (sid, fut)
        self.status = None
        block = (
            hpack_literal(b":method", b"POST" if chat else b"GET")
            + hpack_literal(b":scheme", b"http")
            + hpack_literal(b":path", b"/v1/chat/completions" if chat else b"/health")
            + hpack_literal(b":authority", b"127.0.0.1:%d" % self.port)
        )
        if chat:
            block += (
                hpack_literal(b"content-type", b"application/json")
                + hpack_literal(b"x-quorvane-bypass", b"true")
                + hpack_literal(b"content-length", b"%d" % len(BODY))
            )
            self.writer.write(h2_frame(H2_HEADERS, 0x4, sid, block) + h2_frame(H2_DATA, 0x1, sid, BODY))
        else:
            self.writer.write(h2_frame(H2_HEADERS, 0x5, sid, block))
        try:
            return await fut
        finally:
            self.pending = None

    def alive(self):
        return self.writer is not None and not self.closed and not self.writer.is_closing()

    def close(self):
        if self.writer is not None:
            self.writer.close()
        if self.task is not None:
            self.task.cancel()


# --- the run ----------------------------------------------------------------------------------


async def one_request(conn, chat, totals, timeout):
    t0 = time.monotonic()
    status = await asyncio.wait_for(conn.request(chat), timeout)
    if not 200 <= status < 300:
        raise RequestFailed("status %s" % (status or "other"))
    totals.latencies.append(time.monotonic() - t0)
    totals.requests["chat" if chat else "health"] += 1


async def open_one(args, index, totals):
    conn = (H1Conn if args.proto == "h1" else H2Conn)(args.port)
    try:
        await conn.open(args.open_timeout)
        await one_request(conn, index % 2 == 1, totals, args.request_timeout)
    except Exception as e:  # noqa: BLE001 -- every failure is counted by its kind
        totals.open_failure(kind_of(e))
        conn.close()
        return None
    totals.up()
    return conn


async def run_conn(conn, index, args, totals, stop, state):
    """Sends a request about every interval until stop; records the first failure and ends."""
    chat = index % 2 == 0  # the opening request was the other kind
    delay = random.uniform(0, args.interval)  # spreads the connections over the interval
    while True:
        try:
            await asyncio.wait_for(stop.wait(), delay)
            return  # stopped while idle
        except asyncio.TimeoutError:
            pass
        try:
            await one_request(conn, chat, totals, args.request_timeout)
        except Exception as e:  # noqa: BLE001
            kind = kind_of(e)
            totals.error(kind)
            if kind == "read" or not conn.alive():
                totals.closed_early += 1
            state[index] = kind
            conn.close()
            totals.down()
            return
        chat = not chat
        delay = random.uniform(0.5, 1.5) * args.interval


def percentile(sorted_values, q):
    if not sorted_values:
        return None
    return sorted_values[min(len(sorted_values) - 1, int(len(sorted_values) * q))]


async def main_async(args):
    totals = Totals()
    stop = asyncio.Event()
    conns, tasks, state = {}, [], {}
    t_start = time.monotonic()

    async def progress():
        while True:
            await asyncio.sleep(args.progress)
            print(
                "PROGRESS t=%.0f open=%d requests=%d errors=%d"
                % (
                    time.monotonic() - t_start,
                    totals.open_now,
                    sum(totals.requests.values()),
                    sum(totals.errors.values()),
                ),
                flush=True,
            )

    progress_task = asyncio.create_task(progress())
    index = 0
    while index < args.conns and time.monotonic() - t_start < args.open_timeout:
        n = min(args.batch, args.conns - index)
        results = await asyncio.gather(*(open_one(args, index + i, totals) for i in range(n)))
        for i, conn in enumerate(results):
            if conn is not None:
                conns[index + i] = conn
                tasks.append(asyncio.create_task(run_conn(conn, index + i, args, totals, stop, state)))
        index += n
    not_tried = args.conns - index
    open_secs = time.monotonic() - t_start
    print(
        "OPEN %d of %d secs=%.1f open_failures=%s not_tried=%d"
        % (totals.opened, args.conns, open_secs, json.dumps(totals.open_failures), not_tried),
        flush=True,
    )

    await asyncio.sleep(args.hold)
    stop.set()
    # Requests in flight finish (each is bounded by the request timeout).
    await asyncio.gather(*tasks, return_exceptions=True)
    held = sum(1 for i, c in conns.items() if i not in state and c.alive())
    progress_task.cancel()
    for c in conns.values():
        c.close()
    await asyncio.sleep(0.5)  # let the closes go out before the loop ends

    lat = sorted(totals.latencies)
    result = {
        "proto": args.proto,
        "requested": args.conns,
        "opened": totals.opened,
        "open_failures": totals.open_failures,
        "not_tried": not_tried,
        "open_secs": round(open_secs, 1),
        "open_peak": totals.open_peak,
        "held_to_end": held,
        "closed_early": totals.closed_early,
        "hold_secs": args.hold,
        "interval_secs": args.interval,
        "requests": totals.requests,
        "requests_total": sum(totals.requests.values()),
        "errors": totals.errors,
        "errors_total": sum(totals.errors.values()) + sum(totals.open_failures.values()) + not_tried,
        "latency_ms": {
            "p50": round(percentile(lat, 0.5) * 1000, 2) if lat else None,
            "p99": round(percentile(lat, 0.99) * 1000, 2) if lat else None,
            "max": round(lat[-1] * 1000, 2) if lat else None,
        },
        "secs": round(time.monotonic() - t_start, 1),
    }
    print("RESULT " + json.dumps(result), flush=True)
    ok = held == args.conns and result["errors_total"] == 0
    return 0 if ok else 1


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--conns", type=int, required=True)
    p.add_argument("--proto", choices=("h1", "h2"), default="h1")
    p.add_argument("--hold", type=float, default=60.0)
    p.add_argument("--interval", type=float, default=10.0)
    p.add_argument("--open-timeout", type=float, default=120.0)
    p.add_argument("--request-timeout", type=float, default=10.0)
    p.add_argument("--batch", type=int, default=500)
    p.add_argument("--progress", type=float, default=5.0)
    args = p.parse_args()
    try:
        return asyncio.run(main_async(args))
    except KeyboardInterrupt:
        return 130


if __name__ == "__main__":
    sys.exit(main())
