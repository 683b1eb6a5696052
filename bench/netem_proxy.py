#!/usr/bin/env python3
"""A TCP proxy on loopback that makes a link out of it: latency in each direction, a bandwidth cap
shared by every connection in each direction (one link, like a player's line), a connection cut
after a number of bytes, and a bounded run time.

  netem_proxy.py --target 127.0.0.1:8080 [--delay-ms 25] [--rate-mbit 100]
                 [--cut-after BYTES [--cuts N]] [--stats FILE] [--max-seconds 900]

Prints "listening on 127.0.0.1:PORT" once it accepts connections. Each new connection costs one
round trip before its first byte moves, as a TCP handshake over the link would. --cut-after
resets a connection once it has carried BYTES towards the client (the first N connections that
get that far; default 1). --stats names a file that gets one line "down BYTES up BYTES
connections N cuts N" after every connection ends: bytes carried towards the client and towards
the server. Only 127.0.0.0/8 is ever listened on or connected to.
"""
import argparse
import asyncio
import fcntl
import ipaddress
import signal
import socket
import struct
import sys
import termios

CHUNK = 16 * 1024
QUEUED_CHUNKS = 64  # per direction and connection: a full queue stops reading, as a full link does


class Link:
    """One direction of the line: bytes leave one after another at the capped rate, then travel
    for the delay."""

    def __init__(self, rate_bytes, delay):
        self.rate = rate_bytes
        self.delay = delay
        self.free_at = 0.0

    def arrival(self, size, now):
        start = max(now, self.free_at)
        done = start + (size / self.rate if self.rate else 0.0)
        self.free_at = done
        return done + self.delay


class Proxy:
    def __init__(self, args):
        self.args = args
        self.target_host, self.target_port = parse_address(args.target)
        delay = args.delay_ms / 1000.0
        rate = args.rate_mbit * 1e6 / 8 if args.rate_mbit > 0 else 0
        self.down = Link(rate, delay)
        self.up = Link(rate, delay)
        self.bytes_down = 0
        self.bytes_up = 0
        self.connections = 0
        self.cuts = 0

    def write_stats(self):
        if not self.args.stats:
            return
        with open(self.args.stats, "w") as f:
            f.write("down %d up %d connections %d cuts %d\n" % (self.bytes_down, self.bytes_up, self.connections, self.cuts))

    async def serve(self, client_reader, client_writer):
        self.connections += 1
        loop = asyncio.get_running_loop()
        server_writer = None
        try:
            await asyncio.sleep(self.down.delay + self.up.delay)  # the handshake's round trip
            server_reader, server_writer = await asyncio.open_connection(self.target_host, self.target_port)
            state = {"down": 0, "cut": False}
            await asyncio.gather(
                self.pump(client_reader, server_writer, self.up, "up", state, client_writer),
                self.pump(server_reader, client_writer, self.down, "down", state, client_writer),
            )
        except (ConnectionError, OSError, asyncio.IncompleteReadError):
            pass
        finally:
            for writer in (client_writer, server_writer):
                if writer is not None:
                    writer.close()
            self.write_stats()

    async def pump(self, reader, writer, link, direction, state, client_writer):
        loop = asyncio.get_running_loop()
        queue = asyncio.Queue(QUEUED_CHUNKS)

        async def receive():
            while not state["cut"]:
                try:
                    data = await reader.read(CHUNK)
                except (ConnectionError, OSError):
                    data = b""
                if direction == "down" and data and self.should_cut(state, len(data)):
                    keep = max(0, self.args.cut_after - state["down"])
                    data = data[:keep]
                    await queue.put((link.arrival(len(data), loop.time()), data, True))
                    return
                if direction == "down":
                    state["down"] += len(data)
                await queue.put((link.arrival(len(data), loop.time()), data, False))
                if not data:
                    return

        async def deliver():
            while True:
                when, data, cut = await queue.get()
                pause = when - loop.time()
                if pause > 0:
                    await asyncio.sleep(pause)
                if state["cut"]:
                    return
                if data:
                    writer.write(data)
                    if direction == "down":
                        self.bytes_down += len(data)
                    else:
                        self.bytes_up += len(data)
                    await writer.drain()
                if cut:
                    self.cuts += 1
                    state["cut"] = True
                    await flushed(writer)
                    reset(client_writer)
                    return
                if not data:
                    if writer.can_write_eof():
                        writer.write_eof()
                    return

        await asyncio.gather(receive(), deliver())

    def should_cut(self, state, size):
        a = self.args
        return a.cut_after is not None and self.cuts < a.cuts and state["down"] + size >= a.cut_after


async def flushed(writer):
    """Waits until the client has every byte written so far: a reset drops what is still queued."""
    sock = writer.get_extra_info("socket")
    for _ in range(5000):
        queued = writer.transport.get_write_buffer_size()
        if queued == 0 and sock is not None:
            try:
                queued = struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, b"\0\0\0\0"))[0]
            except OSError:
                queued = 0
        if queued == 0:
            return
        await asyncio.sleep(0.001)


def reset(writer):
    """Ends the connection with a reset, the way a dropped line looks to the client."""
    sock = writer.get_extra_info("socket")
    if sock is not None:
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
    writer.transport.abort()


def parse_address(text):
    host, _, port = text.rpartition(":")
    if not ipaddress.ip_address(host).is_loopback or ipaddress.ip_address(host).version != 4:
        raise SystemExit("only 127.0.0.0/8 addresses are allowed: " + text)
    return host, int(port)


async def main(args):
    proxy = Proxy(args)
    server = await asyncio.start_server(proxy.serve, "127.0.0.1", args.port)
    port = server.sockets[0].getsockname()[1]
    print("listening on 127.0.0.1:%d" % port, flush=True)
    proxy.write_stats()
    # Stopped by the bench: the counts as they are at that moment.
    stopping = asyncio.get_running_loop().create_future()
    for number in (signal.SIGTERM, signal.SIGINT):
        asyncio.get_running_loop().add_signal_handler(number, lambda: stopping.done() or stopping.set_result(None))
    async with server:
        try:
            await asyncio.wait_for(asyncio.shield(stopping), args.max_seconds)
        except asyncio.TimeoutError:
            print("stopping after %g s" % args.max_seconds, file=sys.stderr, flush=True)
    proxy.write_stats()


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--target", required=True, help="the server, 127.0.0.1:PORT")
    parser.add_argument("--port", type=int, default=0, help="port to listen on (default: any free one)")
    parser.add_argument("--delay-ms", type=float, default=25.0, help="latency of each direction")
    parser.add_argument("--rate-mbit", type=float, default=0.0, help="cap of each direction, 0: none")
    parser.add_argument("--cut-after", type=int, default=None, help="reset a connection after this many bytes to the client")
    parser.add_argument("--cuts", type=int, default=1, help="how many connections --cut-after cuts")
    parser.add_argument("--stats", help="file for the byte counts")
    parser.add_argument("--max-seconds", type=float, default=900.0, help="the proxy ends after this long")
    try:
        asyncio.run(main(parser.parse_args()))
    except KeyboardInterrupt:
        pass
