#!/usr/bin/env python3
"""A scripted update server for runs the real one cannot be made to produce.

  game_peer.py --listing FILE --files DIR [--stall-after N] [--rate BYTES_PER_S] [--slow PHASE]
               [--unanswered] [--listing-status N] [--file-status N] [--log FILE]
               [--cut-after N] [--range-answer KIND] [--log-heads] [--next-listing FILE]
               [--pack FILE] [--pack-answer KIND] [--pack-cut-after N] [--pack-status N] [--reset]
               [--map FILE] [--range-bytes FILE] [--listing-cut-after N]

The listing request (no "get" parameter) is answered with the bytes of FILE as they are. A file
request is answered from DIR by its "filename" value: 200 with Content-Length and the file's
bytes, or, when DIR has no such file, a 404 error page as a web server would send it. With
--stall-after, a file reply stops after N bytes and sends nothing more until the client leaves;
with --rate, file bodies (and replies to a file's ranges) go out at about that many bytes a second.
--slow keeps one phase alive with a trickle until the client leaves: listing-head or file-head
(a status line, then a header line every 0.3 s), listing-body or file-body (the headers, then one
byte every 0.2 s). With --unanswered the address printed is one whose listener never accepts and
whose queue is full, so connecting hangs. --listing-status and --file-status answer those
requests with status N and a small HTML page instead. Every request line is appended to --log as it arrives,
followed by its "Range:" line when it has one (with --log-heads: every header line, indented).
With --cut-after, the first reply to each file closes the connection after N bytes of its body,
its Content-Length announcing the whole file. A request with "Range: bytes=N-" is answered by
--range-answer: right (206 with the matching Content-Range, the default), wrong (206 naming
another range), whole (200 with the whole file), unsatisfiable (416), short (206 as right, but
the first such reply closes after half of its body).
With --next-listing, a listing request that comes after the first file request is answered with
that file's bytes instead: the publisher switched releases while the client fetched.
With --pack, a pack request (get=pack) is answered from the bytes of FILE, by its Range header:
206 with one part for one range, 206 multipart/byteranges (boundary "PACKPART") for several, 200
with the whole pack without one. --pack-answer makes it answer otherwise: whole (200 with the whole
pack whatever was asked), first (206 with the first range asked alone), outside (a first part of
bytes that no range asked for), total (parts whose total is not the pack's size), missing (the
second part left out), endless (no Content-Length and no closing delimiter: after the parts the
connection stays open until the client leaves), short (the pack cut to half its size: parts past
it left out, totals of the short size, 416 when nothing is left), merged (one part from the first
byte asked to the last). --pack-cut-after closes the first pack reply after N bytes of its body.
--pack-status answers pack requests with status N. --listing-cut-after closes the first listing
reply after N bytes of its body, its Content-Length announcing the whole listing.
With --map, a chunk map request (get=map) is answered with the bytes of FILE, whatever map it
names (404 without one). A file request for ranges other than "bytes=N-" is answered as a pack
request is (--pack-answer holds for it too), from the file's bytes, or from those of --range-bytes
FILE: a server whose ranges are not the listed file's.
With --reset, every request is answered by resetting its connection (a server that crashed).
Prints "listening on http://127.0.0.1:PORT"; runs until killed, or 120 s at most.
"""
import argparse
import os
import socket
import struct
import threading
import time
import urllib.parse


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--listing", required=True)
    parser.add_argument("--files", required=True)
    parser.add_argument("--stall-after", type=int, default=-1)
    parser.add_argument("--rate", type=int, default=0)
    parser.add_argument("--slow", choices=["listing-head", "listing-body", "file-head", "file-body"])
    parser.add_argument("--unanswered", action="store_true")
    parser.add_argument("--listing-status", type=int)
    parser.add_argument("--file-status", type=int)
    parser.add_argument("--log")
    parser.add_argument("--cut-after", type=int, default=-1)
    # With --cut-after: every reply of a file is cut, those to a range too, not only the first.
    parser.add_argument("--cut-always", action="store_true")
    parser.add_argument("--range-answer", default="right",
                        choices=["right", "wrong", "whole", "unsatisfiable", "short"])
    parser.add_argument("--log-heads", action="store_true")
    parser.add_argument("--next-listing")
    parser.add_argument("--pack")
    parser.add_argument("--pack-answer", default="ranges",
                        choices=["ranges", "whole", "first", "outside", "total", "missing", "endless", "short", "merged"])
    parser.add_argument("--pack-cut-after", type=int, default=-1)
    parser.add_argument("--pack-status", type=int)
    parser.add_argument("--reset", action="store_true")
    parser.add_argument("--map")
    parser.add_argument("--range-bytes")
    parser.add_argument("--listing-cut-after", type=int, default=-1)
    args = parser.parse_args()
    log_lock = threading.Lock()
    served = set()  # (file, kind) of replies already cut once, and "file" once a file was asked for

    def hold_open(conn, every=0.2, piece=b""):
        """Keeps the connection until the client leaves (60 s at most), sending piece every so often."""
        conn.settimeout(every)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            try:
                if not conn.recv(4096):
                    return
            except socket.timeout:
                if piece:
                    conn.sendall(piece)
            except OSError:
                return

    def trickle(conn, head, piece, every):
        conn.sendall(head)
        hold_open(conn, every, piece)

    def reply(conn, phase, head, body):
        """Sends a reply whole, or trickles it when --slow names this phase."""
        if args.slow == phase + "-head":
            trickle(conn, b"HTTP/1.0 200 OK\r\n", b"X-Wait: still here\r\n", 0.3)
        elif args.slow == phase + "-body":
            trickle(conn, head, body[:1], 0.2)
        else:
            conn.sendall(head + body)

    def send_at_rate(conn, head, body):
        conn.sendall(head)
        step = max(1, args.rate // 20)
        for at in range(0, len(body), step):
            conn.sendall(body[at : at + step])
            time.sleep(step / args.rate)

    def serve_pack(conn, range_line, pack=None):
        given = pack is not None
        if args.pack_status is not None and pack is None:
            page = b"<html><body><h1>%d</h1></body></html>" % args.pack_status
            conn.sendall(b"HTTP/1.0 %d Whatever\r\nContent-Length: %d\r\n\r\n" % (args.pack_status, len(page)) + page)
            return
        if pack is None:
            with open(args.pack, "rb") as f:
                pack = f.read()
        size = len(pack)
        if args.pack_answer == "short":
            pack = pack[: size // 2]
            size = len(pack)
        asked = []
        if range_line:
            for spec in range_line.split(":", 1)[1].strip()[len("bytes="):].split(","):
                first, _, last = spec.strip().partition("-")
                asked.append((int(first), min(int(last), size - 1)))
        asked = [(a, b) for a, b in asked if a < size]
        if range_line and not asked:
            conn.sendall(b"HTTP/1.0 416 Range Not Satisfiable\r\nContent-Range: bytes */%d\r\nContent-Length: 0\r\n\r\n" % size)
            return
        if not range_line or args.pack_answer == "whole":
            head = b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n" % size
            body = pack
        else:
            total = size + 1000 if args.pack_answer == "total" else size
            parts = list(asked)
            if args.pack_answer == "first":
                parts = parts[:1]
            elif args.pack_answer == "missing" and len(parts) > 1:
                del parts[1]
            elif args.pack_answer == "merged":
                parts = [(parts[0][0], parts[-1][1])]
            elif args.pack_answer == "outside":
                # The first bytes no range asked for.
                free = next((at for at in range(size) if not any(a <= at <= b for a, b in asked)), None)
                if free is not None:
                    parts = [(free, free)] + parts
            if len(parts) == 1 and args.pack_answer != "endless":
                a, b = parts[0]
                body = pack[a : b + 1]
                head = (b"HTTP/1.0 206 Partial Content\r\nContent-Range: bytes %d-%d/%d\r\nContent-Length: %d\r\n\r\n"
                        % (a, b, total, len(body)))
            else:
                body = b""
                for a, b in parts:
                    body += (b"\r\n--PACKPART\r\nContent-Type: application/octet-stream\r\n"
                             b"Content-Range: bytes %d-%d/%d\r\n\r\n" % (a, b, total)) + pack[a : b + 1]
                head = b"HTTP/1.0 206 Partial Content\r\nContent-Type: multipart/byteranges; boundary=PACKPART\r\n"
                if args.pack_answer == "endless":
                    conn.sendall(head + b"\r\n" + body)
                    hold_open(conn)
                    return
                body += b"\r\n--PACKPART--\r\n"
                head += b"Content-Length: %d\r\n\r\n" % len(body)
        with log_lock:
            cut = args.pack_cut_after >= 0 and "pack-cut" not in served
            served.add("pack-cut")
        if given and args.rate > 0:
            send_at_rate(conn, head, body)
            return
        conn.sendall(head + (body[: args.pack_cut_after] if cut else body))


    def serve(conn):
        with conn:
            conn.settimeout(30)
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                data += chunk
            head_lines = data.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
            request_line = head_lines[0]
            range_line = next((line for line in head_lines[1:] if line.lower().startswith("range:")), None)
            if args.log:
                with log_lock, open(args.log, "a", encoding="latin-1") as log:
                    log.write(request_line + "\n")
                    if args.log_heads:
                        log.write("".join("  " + line + "\n" for line in head_lines[1:]))
                    elif range_line:
                        log.write(range_line + "\n")
            if args.reset:
                # Closed with no time to linger: the client meets a reset, not an orderly end.
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                return
            target = request_line.split(" ")[1]
            query = urllib.parse.parse_qs(urllib.parse.urlsplit(target).query, encoding="latin-1")
            if query.get("get") == ["pack"] and args.pack:
                serve_pack(conn, range_line)
                return
            if query.get("get") == ["map"]:
                if args.map:
                    with open(args.map, "rb") as f:
                        body = f.read()
                    conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
                else:
                    page = b"<html><body><h1>404 Not Found</h1></body></html>"
                    conn.sendall(b"HTTP/1.0 404 Not Found\r\nContent-Length: %d\r\n\r\n" % len(page) + page)
                return
            status = args.file_status if "get" in query else args.listing_status
            if status is not None:
                page = b"<html><body><h1>%d</h1></body></html>" % status
                conn.sendall(b"HTTP/1.0 %d Whatever\r\nContent-Type: text/html\r\nContent-Length: %d\r\n\r\n" % (status, len(page)) + page)
                return
            if "get" not in query:
                with log_lock:
                    switched = args.next_listing and "file" in served
                    cut = args.listing_cut_after >= 0 and "listing-cut" not in served
                    served.add("listing-cut")
                with open(args.next_listing if switched else args.listing, "rb") as listing:
                    body = listing.read()
                head = b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n" % len(body)
                if cut:
                    conn.sendall(head + body[: args.listing_cut_after])
                    return
                reply(conn, "listing", head, body)
                return
            with log_lock:
                served.add("file")
            name = query.get("filename", [""])[0]
            # The name's bytes as they came, whatever their encoding.
            path = os.path.join(os.fsencode(args.files), name.encode("latin-1"))
            if not name or not os.path.isfile(path):
                page = b"<html><body><h1>404 Not Found</h1></body></html>"
                conn.sendall(b"HTTP/1.0 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: %d\r\n\r\n" % len(page) + page)
                return
            with open(path, "rb") as f:
                body = f.read()
            head = b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body)
            first = None
            if range_line:
                spec = range_line.split(":", 1)[1].strip()
                if spec.startswith("bytes=") and spec.endswith("-") and spec[6:-1].isdigit():
                    first = int(spec[6:-1])
                else:
                    if args.range_bytes:
                        with open(args.range_bytes, "rb") as f:
                            body = f.read()
                    serve_pack(conn, range_line, body)
                    return
            if first is not None and args.range_answer != "whole":
                size = len(body)
                if args.range_answer == "unsatisfiable" or first >= size:
                    conn.sendall(b"HTTP/1.0 416 Range Not Satisfiable\r\nContent-Range: bytes */%d\r\nContent-Length: 0\r\n\r\n" % size)
                    return
                start = first + 1 if args.range_answer == "wrong" else first
                part = body[start:]
                conn.sendall(b"HTTP/1.0 206 Partial Content\r\nContent-Range: bytes %d-%d/%d\r\nContent-Length: %d\r\n\r\n"
                             % (start, size - 1, size, len(part)))
                with log_lock:
                    cut = args.range_answer == "short" and (name, "short") not in served
                    served.add((name, "short"))
                if args.cut_always and args.cut_after >= 0:
                    conn.sendall(part[: args.cut_after])
                    return
                conn.sendall(part[: len(part) // 2] if cut else part)
                return
            if args.cut_after >= 0:
                with log_lock:
                    cut = args.cut_always or (name, "cut") not in served
                    served.add((name, "cut"))
                if cut:
                    conn.sendall(head + body[: args.cut_after])
                    return
            if args.rate > 0:
                send_at_rate(conn, head, body)
                return
            if args.stall_after < 0:
                reply(conn, "file", head, body)
                return
            conn.sendall(head + body[: args.stall_after])
            hold_open(conn)

    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(64)
    if args.unanswered:
        # A listener that never accepts, its queue filled: connecting to it hangs.
        hung = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        hung.bind(("127.0.0.1", 0))
        hung.listen(0)
        fillers = []
        for _ in range(3):
            filler = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            filler.setblocking(False)
            try:
                filler.connect(hung.getsockname())
            except BlockingIOError:
                pass
            fillers.append(filler)
        time.sleep(0.2)
        print("listening on http://127.0.0.1:%d" % hung.getsockname()[1], flush=True)
    else:
        print("listening on http://127.0.0.1:%d" % server.getsockname()[1], flush=True)
    server.settimeout(1)
    end = time.monotonic() + 120
    while time.monotonic() < end:
        try:
            conn, _ = server.accept()
        except socket.timeout:
            continue
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
