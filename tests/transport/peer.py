#!/usr/bin/env python3
"""A scripted HTTP peer for what a real server cannot be made to do.

Prints "listening on http://127.0.0.1:PORT", then "refused 127.0.0.1:PORT" (a port that was
bound and closed again, so nothing listens there) and "unanswered 127.0.0.1:PORT" (a port whose
listener never accepts and whose queue is full, so a connection attempt hangs). The reply
depends on the request's path:

  /echo...     200 with Content-Length; the body is the exact bytes of the request received
               (request line, headers and the body that its Content-Length announced)
  /nolength    200 without Content-Length; 30000 bytes, then the connection closes
  /cut         Content-Length 100000, 5000 bytes sent, then the connection closes
  /stall       Content-Length 100000, 1000 bytes sent, then nothing until the client leaves
  /extra       Content-Length 10, then 20 bytes
  /moved       302 with a body of its own, pointing at /nolength on the same peer
  /huge        Content-Length 5368709121 (past 32 bits), 1000 bytes sent, then the connection closes
  /slow        Content-Length 4000, sent in pieces with 1.5 s pauses (a slow but live server)
  silent       (anywhere in the target, so the update script's query can ask for it too)
               nothing at all until the client leaves
  trickle-head a status line, then one header line every 0.3 s until the client leaves
  trickle-body Content-Length 100000, then one byte every 0.2 s until the client leaves
  /status/N    status N with a 20-byte body; also status=N in the update script's query
  reset        (anywhere in the target) the connection is reset at once, as a crashed server's is
  /toolong     Content-Length 9223372036854775808 (2^63), 1000 bytes sent, then the connection closes
  /keep...     200 with Content-Length; the body is the line "connection N TARGET", N counting the
               peer's connections from 1, followed by 300000 more bytes when TARGET holds "big".
               An HTTP/1.1 request without "Connection: close" keeps the connection open for the
               next request, which is answered as on a new connection when it is not /keep;
               HTTP/1.0 closes it
  anything else is echoed like /echo

Every other connection is closed after its reply. Runs until killed or, at the latest, --lifetime
seconds.
"""
import argparse
import re
import socket
import struct
import sys
import threading
import time


def pattern(n, seed=0):
    return bytes((i * 7 + seed) % 251 for i in range(n))


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return data
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip() or b"0")
    while len(rest) < length:
        chunk = conn.recv(65536)
        if not chunk:
            break
        rest += chunk
    return head + b"\r\n\r\n" + rest


def reply_head(length=None):
    head = b"HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n"
    if length is not None:
        head += b"Content-Length: %d\r\n" % length
    return head + b"\r\n"


def hold(conn, stop, every=None, piece=b""):
    """Keeps the connection until the client leaves, sending `piece` every `every` seconds."""
    conn.settimeout(every or 0.2)
    deadline = time.monotonic() + 60
    while not stop.is_set() and time.monotonic() < deadline:
        try:
            if not conn.recv(4096):
                return
        except socket.timeout:
            if every:
                conn.sendall(piece)


connection_count = 0
connection_count_lock = threading.Lock()  # guards connection_count


def serve_keep(conn, request, number):
    """Answers /keep requests on one connection for as long as the client keeps it. Returns the
    first request that is not one, to be answered as any other, or b"" when the connection is
    done."""
    while request:
        line, _, rest = request.partition(b"\r\n")
        target = line.split(b" ")[1] if line.count(b" ") >= 2 else b"/"
        if not target.startswith(b"/keep"):
            return request
        persistent = line.endswith(b"HTTP/1.1") and b"connection: close" not in rest.lower()
        body = b"connection %d %s\n" % (number, target)
        if b"big" in target:
            body += pattern(300000)
        version = b"HTTP/1.1" if persistent else b"HTTP/1.0"
        conn.sendall(version + b" 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
        if not persistent:
            return b""
        conn.settimeout(5)
        try:
            request = read_request(conn)
        except OSError:
            return b""
    return b""


def serve(conn, stop):
    global connection_count
    try:
        with connection_count_lock:
            connection_count += 1
            number = connection_count
        conn.settimeout(30)
        request = serve_keep(conn, read_request(conn), number)
        target = request.split(b" ")[1] if request.count(b" ") >= 2 else b"/"
        if not request:
            pass
        elif b"reset" in target:
            # Closed with no time to linger: the client meets a reset, not an orderly end.
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            return
        elif target.startswith(b"/nolength"):
            conn.sendall(reply_head() + pattern(30000))
        elif target.startswith(b"/cut"):
            conn.sendall(reply_head(100000) + pattern(5000))
        elif target.startswith(b"/stall"):
            conn.sendall(reply_head(100000) + pattern(1000))
            conn.settimeout(0.2)
            deadline = time.monotonic() + 60
            while not stop.is_set() and time.monotonic() < deadline:
                try:
                    if not conn.recv(4096):
                        break
                except socket.timeout:
                    pass
        elif target.startswith(b"/extra"):
            conn.sendall(reply_head(10) + pattern(20))
        elif target.startswith(b"/moved"):
            page = b"<html>moved</html>"
            conn.sendall(b"HTTP/1.0 302 Found\r\nLocation: /nolength\r\nContent-Length: %d\r\n\r\n" % len(page) + page)
        elif b"silent" in target:
            hold(conn, stop)
            return
        elif b"trickle-head" in target:
            conn.sendall(b"HTTP/1.0 200 OK\r\n")
            hold(conn, stop, 0.3, b"X-Wait: still here\r\n")
            return
        elif b"trickle-body" in target:
            conn.sendall(reply_head(100000))
            hold(conn, stop, 0.2, b"x")
            return
        elif re.search(rb"status[/=]\d{3}", target):
            code = int(re.search(rb"status[/=](\d{3})", target).group(1))
            conn.sendall(b"HTTP/1.0 %d Whatever\r\nContent-Length: 20\r\n\r\n" % code + b"a page that is wrong")
        elif target.startswith(b"/toolong"):
            conn.sendall(reply_head(9223372036854775808) + pattern(1000))
        elif target.startswith(b"/huge"):
            conn.sendall(reply_head(5368709121) + pattern(1000))
        elif target.startswith(b"/slow"):
            conn.sendall(reply_head(4000) + pattern(1000))
            for piece in range(1, 4):
                time.sleep(1.5)
                conn.sendall(pattern(4000)[piece * 1000:(piece + 1) * 1000])
        else:
            conn.sendall(reply_head(len(request)) + request)
        conn.shutdown(socket.SHUT_WR)
        # Let the client read everything before the socket goes.
        conn.settimeout(2)
        try:
            while conn.recv(4096):
                pass
        except OSError:
            pass
    except OSError:
        pass
    finally:
        conn.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--lifetime", type=float, default=600)
    args = parser.parse_args()

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    closed = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    closed.bind(("127.0.0.1", 0))
    refused_port = closed.getsockname()[1]
    closed.close()
    print("listening on http://127.0.0.1:%d" % listener.getsockname()[1], flush=True)
    print("refused 127.0.0.1:%d" % refused_port, flush=True)
    # A listener that never accepts, its queue filled: further connection attempts hang.
    unanswered = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    unanswered.bind(("127.0.0.1", 0))
    unanswered.listen(0)
    fillers = []
    for _ in range(3):
        filler = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        filler.setblocking(False)
        try:
            filler.connect(unanswered.getsockname())
        except BlockingIOError:
            pass
        fillers.append(filler)
    time.sleep(0.2)
    print("unanswered 127.0.0.1:%d" % unanswered.getsockname()[1], flush=True)

    stop = threading.Event()
    listener.settimeout(0.5)
    deadline = time.monotonic() + args.lifetime
    while time.monotonic() < deadline:
        try:
            conn, _ = listener.accept()
        except socket.timeout:
            continue
        threading.Thread(target=serve, args=(conn, stop), daemon=True).start()
    stop.set()
    return 0


if __name__ == "__main__":
    sys.exit(main())
