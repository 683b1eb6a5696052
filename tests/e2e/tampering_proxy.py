#!/usr/bin/env python3
"""Someone on the way to the update server: every request goes on to the real server, but one
file is swapped for other bytes and its digest in the listing for theirs.

  tampering_proxy.py --upstream HOST:PORT --file NAME --bytes FILE [--log FILE] [--keep-listing]

A listing reply (no "get" parameter) has the line of NAME given the MD5 of FILE's bytes (any
size and SHA-256 fields after it stay), unless --keep-listing leaves it as the server sent it
(the file is then only spoilt on its way); a request for NAME is answered with FILE's bytes. Every
other request is answered with the server's reply. Prints "listening on http://127.0.0.1:PORT";
runs until killed, or 300 s at most.
"""
import argparse
import hashlib
import http.client
import socket
import threading
import time
import urllib.parse


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--upstream", required=True)
    parser.add_argument("--file", required=True)
    parser.add_argument("--bytes", required=True)
    parser.add_argument("--log")
    parser.add_argument("--keep-listing", action="store_true")
    args = parser.parse_args()
    host, port = args.upstream.rsplit(":", 1)
    with open(args.bytes, "rb") as f:
        swapped = f.read()
    swapped_md5 = hashlib.md5(swapped).hexdigest().encode()
    name = args.file.encode("latin-1")
    log_lock = threading.Lock()

    def tamper(listing):
        lines = listing.split(b"\n")
        for i, line in enumerate(lines):
            fields = line.split(b",")
            if len(fields) >= 2 and fields[0] == name:
                fields[1] = swapped_md5
                lines[i] = b",".join(fields)
        return b"\n".join(lines)

    def serve(conn):
        with conn:
            conn.settimeout(30)
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                data += chunk
            request_line = data.split(b"\r\n", 1)[0].decode("latin-1")
            if args.log:
                with log_lock, open(args.log, "a", encoding="latin-1") as log:
                    log.write(request_line + "\n")
            target = request_line.split(" ")[1]
            query = urllib.parse.parse_qs(urllib.parse.urlsplit(target).query, encoding="latin-1")
            if "get" in query and query.get("filename", [""])[0].encode("latin-1") == name:
                status, body = 200, swapped
            else:
                upstream = http.client.HTTPConnection(host, int(port), timeout=30)
                upstream.request("GET", target, headers={"User-Agent": "KestruneClientApplication"})
                reply = upstream.getresponse()
                status, body = reply.status, reply.read()
                upstream.close()
                if "get" not in query and status == 200 and not args.keep_listing:
                    body = tamper(body)
            conn.sendall(b"HTTP/1.0 %d Whatever\r\nContent-Length: %d\r\n\r\n" % (status, len(body)) + body)

    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(64)
    print("listening on http://127.0.0.1:%d" % server.getsockname()[1], flush=True)
    server.settimeout(1)
    end = time.monotonic() + 300
    while time.monotonic() < end:
        try:
            conn, _ = server.accept()
        except socket.timeout:
            continue
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
