#!/usr/bin/env python3
"""Attacks on update-server over loopback, bounded in count and time, while a player from
127.0.0.1 asks for PLAYER_URL. Prints "SHARE ANSWERED ASKED": the share of the player's requests
answered (2xx) within PATIENCE seconds.

  slow_clients.py slow PLAYER_URL COUNT INTERVAL SECONDS [PATIENCE EVERY]
      COUNT connections from 127.0.0.2 each send one byte of a request header every INTERVAL
      seconds (the slow-header attack).
  slow_clients.py flood PLAYER_URL FILE_URL ADDRESSES PER_ADDRESS SECONDS [PATIENCE EVERY]
      PER_ADDRESS connections from each of ADDRESSES addresses (127.0.1.2 on: another /24 than the
      player's, or the server's fair share rightly counts the player among them) ask for FILE_URL
      and then barely read the reply (a few bytes every two seconds); a connection the server
      ends is opened again at once.

The player asks every EVERY seconds (default 0.2) and waits PATIENCE seconds (default 1)."""
import resource
import select
import socket
import sys
import threading
import time
import urllib.request

mode, player_url = sys.argv[1], sys.argv[2]
if mode == "slow":
    count, interval, seconds = int(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5])
    rest = sys.argv[6:]
elif mode == "flood":
    file_url, addresses, per_address, seconds = sys.argv[3], int(sys.argv[4]), int(sys.argv[5]), float(sys.argv[6])
    count = addresses * per_address
    rest = sys.argv[7:]
else:
    sys.exit(__doc__)
patience = float(rest[0]) if rest else 1.0
every = float(rest[1]) if len(rest) > 1 else 0.2

host, port = player_url.split("/")[2].split(":")
port = int(port)
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, count + 256)), hard))
stop = time.monotonic() + seconds


def connect_from(address):
    s = socket.socket()
    s.setblocking(False)
    try:
        s.bind((address, 0))
        s.connect_ex((host, port))
    except OSError:
        s.close()
        return None
    return s


def slow_attack():
    attack = [s for s in (connect_from("127.0.0.2") for _ in range(count)) if s]
    header = b"GET /web/update.php HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"a" * 10000
    sent = 0
    while time.monotonic() < stop:
        for s in attack:
            try:
                s.send(header[sent % len(header):sent % len(header) + 1])
            except OSError:
                pass
        sent += 1
        time.sleep(interval)
    for s in attack:
        s.close()


def flood_attack():
    target = file_url.split("/", 3)[3]
    request = ("GET /" + target + " HTTP/1.1\r\nHost: x\r\n\r\n").encode()
    # Each slot: [address, socket, request sent]
    slots = [["127.0.1.%d" % (2 + a), None, False] for a in range(addresses) for _ in range(per_address)]
    # A connection the server ends is seen by its hang-up or reset, not by reading: the few bytes
    # read every two seconds come from what already waits in our receive buffer.
    ended = select.POLLHUP | select.POLLERR | select.POLLRDHUP
    last_read = 0.0
    while time.monotonic() < stop:
        now = time.monotonic()
        read_now = now - last_read >= 2.0
        if read_now:
            last_read = now
        poller = select.poll()
        for slot in slots:
            if slot[1] is not None and slot[2]:
                poller.register(slot[1], ended)
        gone = {fd for fd, events in poller.poll(0) if events & ended}
        for slot in slots:
            if slot[1] is None:
                slot[1], slot[2] = connect_from(slot[0]), False
                continue
            s = slot[1]
            try:
                if s.fileno() in gone:
                    raise OSError("ended by the server")
                if not slot[2]:
                    s.send(request)
                    slot[2] = True
                elif read_now:
                    s.recv(8)
            except BlockingIOError:
                pass
            except OSError:
                s.close()
                slot[1] = None
        time.sleep(0.1)
    for slot in slots:
        if slot[1] is not None:
            slot[1].close()


# Straight to loopback, whatever proxy the environment names.
opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
thread = threading.Thread(target=slow_attack if mode == "slow" else flood_attack, daemon=True)
thread.start()
# Let the attack take hold first (a flood needs a few seconds to open its connections).
time.sleep(min(2.0 if mode == "slow" else 5.0, seconds / 4))
asked = answered = 0
while time.monotonic() < stop:
    asked += 1
    started = time.monotonic()
    try:
        with opener.open(player_url, timeout=patience) as reply:
            reply.read()
            if 200 <= reply.status < 300 and time.monotonic() - started <= patience:
                answered += 1
    except Exception:
        pass
    time.sleep(max(0.0, every - (time.monotonic() - started)))
thread.join()
print(f"{answered / asked if asked else 0:.3f} {answered} {asked}")
