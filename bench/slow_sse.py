#!/usr/bin/env python3
"""Long-lived SSE streams for the stream-count benchmark of bench/load.sh.

Two commands, standard library only:

  serve --port P [--duration 60] [--interval 1]
      A fake upstream: every POST is answered with an SSE head and then one
      chat.completion.chunk event per interval until `duration` seconds have
      passed, then a usage event, "data: [DONE]" and the end of the body.

  hold --port P --streams N [--hold 10] [--timeout 120] [--proto h1|h2]
      A client that opens N streaming chat-completion requests to the proxy
      on 127.0.0.1:P, waits until every one has received its head and a first
      event, prints "OPEN <n>" (the caller samples the proxy's memory then),
      keeps them open for `hold` seconds while counting the events that
      arrive, prints a summary line and closes them all. With h1 each stream
      is its own connection; with h2 (cleartext, prior knowledge) the streams
      share as many connections as the server's stream limit requires.

Everything listens and connects on 127.0.0.1 only.
"""

import argparse
import asyncio
import json
import struct
import sys
import time

CHUNK = (
    'data: {"id":"chatcmpl-slow","object":"chat.completion.chunk","created":1,'
    '"model":"m","choices":[{"index":0,"delta":{"content":"tick %d "},'
    '"finish_reason":null}]}\n\n'
)
USAGE = (
    'data: {"id":"chatcmpl-slow","object":"chat.completion.chunk","created":1,'
    '"model":"m","choices":[],"usage":{"prompt_tokens":12,"completion_tokens":%d,'
    '"total_tokens":%d}}\n\n'
)


def chunked(text):
    data = text.encode()
    return b"%x\r\n%s\r\n" % (len(data), data)


async def read_request(reader):
    """Reads one HTTP/1.1 request (head and Content-Length body); None at EOF."""
    try:
        head = await reader.readuntil(b"\r\n\r\n")
    except (asyncio.IncompleteReadError, ConnectionError):
        return None
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    if length:
        await reader.readexactly(length)
    return head


async def serve_stream(reader, writer, duration, interval):
    while True:
        head = await read_request(reader)
        if head is None:
            break
        writer.write(
            b"HTTP/1.1 200 OK\r\n"
            b"content-type: text/event-stream\r\n"
            b"cache-control: no-cache\r\n"
            b"transfer-encoding: chunked\r\n\r\n"
        )
        end = time.monotonic() + duration
        n = 0
        while True:
            writer.write(chunked(CHUNK % n))
            await writer.drain()
            n += 1
            if time.monotonic() + interval > end:
                break
            await asyncio.sleep(interval)
        writer.write(chunked(USAGE % (n, n + 12)))
        writer.write(chunked("data: [DONE]\n\n"))
        writer.write(b"0\r\n\r\n")
        await writer.drain()


async def handle(reader, writer, duration, interval):
    try:
        await serve_stream(reader, writer, duration, interval)
    except (ConnectionError, asyncio.IncompleteReadError):
        pass
    finally:
        writer.close()


async def serve(args):
    server = await asyncio.start_server(
        lambda r, w: handle(r, w, args.duration, args.interval),
        "127.0.0.1",
        args.port,
        backlog=8192,
    )
    print("READY", flush=True)
    async with server:
        await server.serve_forever()


class Stream:
    __slots__ = ("reader", "writer", "events", "status")

    def __init__(self):
        self.reader = None
        self.writer = None
        self.events = 0
        self.status = None


async def open_stream(port, body, first_event, deadline):
    s = Stream()
    s.reader, s.writer = await asyncio.wait_for(
        asyncio.open_connection("127.0.0.1", port), deadline
    )
    s.writer.write(
        b"POST /v1/chat/completions HTTP/1.1\r\n"
        b"host: 127.0.0.1\r\n"
        b"content-type: application/json\r\n"
        b"content-length: %d\r\n\r\n%s" % (len(body), body)
    )
    head = await asyncio.wait_for(s.reader.readuntil(b"\r\n\r\n"), deadline)
    s.status = head.split(b" ", 2)[1].decode()
    # Wait for the first event, so the upstream leg is open too.
    buf = b""
    while b"data: " not in buf:
        data = await asyncio.wait_for(s.reader.read(65536), deadline)
        if not data:
            raise ConnectionError("closed before the first event")
        buf += data
    s.events = buf.count(b"data: ")
    first_event.append(s)
    return s


# A minimal HTTP/2 client: enough framing to open many request streams on one
# connection and count the SSE events that come back. Header blocks are sent
# as HPACK literals without indexing or Huffman coding.
H2_DATA, H2_HEADERS, H2_RST, H2_SETTINGS, H2_PING, H2_GOAWAY, H2_WINDOW = 0, 1, 3, 4, 6, 7, 8


def h2_frame(ftype, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([ftype, flags]) + struct.pack(">I", stream) + payload


def hpack_literal(name, value):
    def string(b):
        assert len(b) < 127
        return bytes([len(b)]) + b
    return b"\x00" + string(name) + string(value)


class H2Conn:
    def __init__(self, port):
        self.port = port
        self.streams = {}  # stream id -> Stream
        self.waiters = {}  # stream id -> future set at the first event
        self.max_streams = None
        self.settings = asyncio.get_running_loop().create_future()
        self.next_id = 1

    async def open(self, deadline):
        self.reader, self.writer = await asyncio.wait_for(
            asyncio.open_connection("127.0.0.1", self.port), deadline
        )
        # No push, 1 MiB stream windows and a 1 GiB connection window: no window
        # updates are needed while the streams are held.
        settings = struct.pack(">HI", 2, 0) + struct.pack(">HI", 4, 1 << 20)
        self.writer.write(
            b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
            + h2_frame(H2_SETTINGS, 0, 0, settings)
            + h2_frame(H2_WINDOW, 0, 0, struct.pack(">I", 1 << 30))
        )
        self.task = asyncio.create_task(self.read_loop())
        await asyncio.wait_for(self.settings, deadline)

    async def read_loop(self):
        try:
            while True:
                head = await self.reader.readexactly(9)
                length = int.from_bytes(head[:3], "big")
                ftype, flags = head[3], head[4]
                sid = int.from_bytes(head[5:9], "big") & 0x7FFFFFFF
                payload = await self.reader.readexactly(length) if length else b""
                if ftype == H2_SETTINGS and not flags & 1:
                    for i in range(0, len(payload), 6):
                        key, val = struct.unpack(">HI", payload[i : i + 6])
                        if key == 3:
                            self.max_streams = val
                    self.writer.write(h2_frame(H2_SETTINGS, 1, 0))
                    if not self.settings.done():
                        self.settings.set_result(True)
                elif ftype == H2_PING and not flags & 1:
                    self.writer.write(h2_frame(H2_PING, 1, 0, payload))
                elif ftype == H2_HEADERS and sid in self.streams:
                    # ":status: 200" is entry 8 of the static table.
                    if self.streams[sid].status is None:
                        self.streams[sid].status = "200" if payload[:1] == b"\x88" else "other"
                elif ftype == H2_DATA and sid in self.streams:
                    s = self.streams[sid]
                    s.events += payload.count(b"data: ")
                    w = self.waiters.pop(sid, None)
                    if w is not None and not w.done() and s.events:
                        w.set_result(s)
                    if flags & 1:
                        s.status = (s.status or "") + ",ended"
                elif ftype in (H2_RST, H2_GOAWAY):
                    w = self.waiters.pop(sid, None)
                    if w is not None and not w.done():
                        w.set_exception(ConnectionError("stream reset"))
                    if ftype == H2_GOAWAY:
                        break
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        for w in self.waiters.values():
            if not w.done():
                w.set_exception(ConnectionError("connection closed"))
        self.waiters.clear()

    def start_stream(self, body):
        sid = self.next_id
        self.next_id += 2
        s = Stream()
        self.streams[sid] = s
        fut = asyncio.get_running_loop().create_future()
        self.waiters[sid] = fut
        block = (
            hpack_literal(b":method", b"POST")
            + hpack_literal(b":scheme", b"http")
            + hpack_literal(b":path", b"/v1/chat/completions")
            + hpack_literal(b":authority", b"127.0.0.1:%d" % self.port)
            + hpack_literal(b"content-type", b"application/json")
            + hpack_literal(b"content-length", b"%d" % len(body))
        )
        self.writer.write(h2_frame(H2_HEADERS, 0x4, sid, block) + h2_frame(H2_DATA, 0x1, sid, body))
        return fut


async def open_h2(args, body):
    """Opens args.streams streams over HTTP/2; returns (connections, opened, failures)."""
    conns, opened, failures = [], [], {}
    left = args.streams
    t0 = time.monotonic()
    while left > 0 and time.monotonic() - t0 < args.timeout:
        c = H2Conn(args.port)
        try:
            await c.open(args.timeout)
        except (OSError, asyncio.TimeoutError) as e:
            failures[type(e).__name__] = failures.get(type(e).__name__, 0) + 1
            break
        conns.append(c)
        n = min(left, c.max_streams or 100, 1000)
        futs = [c.start_stream(body) for _ in range(n)]
        await c.writer.drain()
        left -= n
        for r in await asyncio.gather(
            *(asyncio.wait_for(f, args.timeout) for f in futs), return_exceptions=True
        ):
            if isinstance(r, BaseException):
                failures[type(r).__name__] = failures.get(type(r).__name__, 0) + 1
            else:
                opened.append(r)
    return conns, opened, failures


async def drain(s, stop):
    try:
        while not stop.is_set():
            data = await s.reader.read(65536)
            if not data:
                break
            s.events += data.count(b"data: ")
    except ConnectionError:
        pass


async def hold(args):
    body = json.dumps(
        {
            "model": "m",
            "stream": True,
            "messages": [{"role": "user", "content": "stream something slowly" + " x" * (args.body_bytes // 2)}],
        },
        separators=(",", ":"),
    ).encode()
    opened = []
    failures = {}
    conns = []
    stop = asyncio.Event()
    tasks = []
    t0 = time.monotonic()
    batch = 500
    if args.proto == "h2":
        conns, opened, failures = await open_h2(args, body)
    for i in range(0, args.streams if args.proto == "h1" else 0, batch):
        n = min(batch, args.streams - i)
        results = await asyncio.gather(
            *(open_stream(args.port, body, opened, args.timeout) for _ in range(n)),
            return_exceptions=True,
        )
        for r in results:
            if isinstance(r, BaseException):
                key = type(r).__name__
                failures[key] = failures.get(key, 0) + 1
            else:
                # Keep reading the open streams while the next ones are opened.
                tasks.append(asyncio.create_task(drain(r, stop)))
        if time.monotonic() - t0 > args.timeout:
            break
    open_secs = time.monotonic() - t0
    statuses = {}
    for s in opened:
        statuses[s.status] = statuses.get(s.status, 0) + 1
    print(
        "OPEN %d proto=%s connections=%d secs=%.1f failures=%s statuses=%s"
        % (
            len(opened),
            args.proto,
            len(conns) if args.proto == "h2" else len(opened),
            open_secs,
            json.dumps(failures),
            json.dumps(statuses),
        ),
        flush=True,
    )
    before = sum(s.events for s in opened)
    if args.proto == "h2":
        tasks = [c.task for c in conns]
    await asyncio.sleep(args.hold)
    after = sum(s.events for s in opened)
    if args.proto == "h1":
        alive = sum(1 for t in tasks if not t.done())
    else:
        alive = sum(1 for s in opened if s.status == "200")
    stop.set()
    for x in opened if args.proto == "h1" else conns:
        x.writer.close()
    for t in tasks:
        t.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)
    print(
        "HELD %d alive=%d events_during_hold=%d per_stream_per_sec=%.2f"
        % (
            len(opened),
            alive,
            after - before,
            (after - before) / max(1, len(opened)) / args.hold,
        ),
        flush=True,
    )
    return 0 if len(opened) == args.streams else 1


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = p.add_subparsers(dest="cmd", required=True)
    s = sub.add_parser("serve")
    s.add_argument("--port", type=int, required=True)
    s.add_argument("--duration", type=float, default=60.0)
    s.add_argument("--interval", type=float, default=1.0)
    h = sub.add_parser("hold")
    h.add_argument("--port", type=int, required=True)
    h.add_argument("--streams", type=int, required=True)
    h.add_argument("--hold", type=float, default=10.0)
    h.add_argument("--timeout", type=float, default=120.0)
    h.add_argument("--proto", choices=("h1", "h2"), default="h1")
    h.add_argument("--body-bytes", type=int, default=0, help="pad each request body by about this much")
    args = p.parse_args()
    if args.cmd == "serve":
        try:
            asyncio.run(serve(args))
        except KeyboardInterrupt:
            pass
        return 0
    return asyncio.run(hold(args))


if __name__ == "__main__":
    sys.exit(main())
