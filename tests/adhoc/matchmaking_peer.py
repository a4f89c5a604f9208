#!/usr/bin/env python3
"""An independent matchmaking and relay client, written from the protocol's
tables with socket and struct alone. Two players log in over 127.0.0.1, one
creates a group, the other joins it, both scan and chat; then they open
datagram sockets on the relay port and send a unicast and a broadcast, and
open a stream (listen, connect, accept) with a block sent before the accept.
Every answer is checked byte for byte. Exits 0 when all is as the tables say,
1 otherwise.

    matchmaking_peer.py <matchmaking port>
"""

import socket
import struct
import sys
import time

DEADLINE = time.monotonic() + 10


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=3)
    s.settimeout(3)
    return s


def login(mac, nickname, product):
    # opcode 1, MAC (6), nickname (128, at most 127 written), product code (9)
    return struct.pack("<B6s128s9s", 1, mac, nickname[:127], product)


def connect_group(name):
    return struct.pack("<B8s", 2, name)


def chat(text):
    return struct.pack("<B64s", 7, text)


def relay_init(kind, own_mac, own_port, peer_mac=bytes(6), peer_port=0):
    # type (32-bit), own MAC, 2 zero bytes, own port, peer MAC, 2 zero bytes, peer port
    return struct.pack("<I6sHH6sHH", kind, own_mac, 0, own_port, peer_mac, 0, peer_port)


def frame(mac, port, data):
    # MAC, 2 zero bytes, port, 32-bit length, data
    return struct.pack("<6sHHI", mac, 0, port, len(data)) + data


def peer_record(mac, port):
    return struct.pack("<6sHH", mac, 0, port)


def block(data):
    return struct.pack("<I", len(data)) + data


def read_exact(s, count):
    data = b""
    while len(data) < count:
        if time.monotonic() > DEADLINE:
            raise TimeoutError("no answer in time")
        chunk = s.recv(count - len(data))
        if not chunk:
            raise ConnectionError("the server closed the connection")
        data += chunk
    return data


LENGTHS = {0: 1, 2: 139, 3: 5, 4: 15, 5: 1, 6: 7, 7: 193}


def read_message(s):
    opcode = read_exact(s, 1)
    return opcode + read_exact(s, LENGTHS[opcode[0]] - 1)


def read_frame(s):
    mac, zero, port, length = struct.unpack("<6sHHI", read_exact(s, 14))
    return mac, port, read_exact(s, length)


def read_block(s):
    (length,) = struct.unpack("<I", read_exact(s, 4))
    return read_exact(s, length)


def settle(s):
    # Two scans answered in turn: a relay connection made before them has
    # been accepted and its first bytes read by the server.
    for _ in range(2):
        s.sendall(bytes([4]))
        while read_message(s) != b"\x05":
            pass


def text_field(raw):
    return raw.split(b"\0", 1)[0]


def expect(condition, what):
    if not condition:
        print("matchmaking_peer: " + what, file=sys.stderr)
        sys.exit(1)


def main():
    port = int(sys.argv[1])
    mac_a = bytes([0x0A, 1, 2, 3, 4, 5])
    mac_b = bytes([0x0B, 1, 2, 3, 4, 6])
    a = connect(port)
    b = connect(port)
    a.sendall(login(mac_a, b"Python A", b"TQWZ73461"))
    a.sendall(connect_group(b"PYGROUP1"))
    bssid = read_message(a)
    expect(bssid == struct.pack("<B6s", 6, mac_a), "first joiner: expected connect bssid with its own MAC")

    b.sendall(login(mac_b, b"", b"TQWZ73461"))  # empty nickname: the MAC text stands in
    b.sendall(connect_group(b"PYGROUP1"))
    peer = read_message(b)
    op, nick, mac, peer_id = struct.unpack("<B128s6sI", peer)
    expect(op == 2 and text_field(nick) == b"Python A" and mac == mac_a, "joiner: expected connect peer for A")
    expect(1 <= peer_id <= 0xFFFFFE, "a player on 127.0.0.1 has a counter id")
    expect(read_message(b) == struct.pack("<B6s", 6, mac_a), "joiner: expected connect bssid with A's MAC")
    op, nick, mac, id_b = struct.unpack("<B128s6sI", read_message(a))
    expect(op == 2 and text_field(nick) == b"0b:01:02:03:04:06" and mac == mac_b, "creator: expected B as peer")

    b.sendall(bytes([4]))
    op, name, host = struct.unpack("<B8s6s", read_message(b))
    expect(op == 4 and name == b"PYGROUP1" and host == mac_a, "scan: expected the group, 8 bytes, no terminator")
    expect(read_message(b) == b"\x05", "scan: expected scan complete")

    a.sendall(chat(b"y" * 64))
    op, text, nick = struct.unpack("<B64s128s", read_message(b))
    expect(op == 7 and text_field(text) == b"y" * 63 and text_field(nick) == b"Python A", "chat cut to 63")

    relay_port = 27313 if port == 65535 else port + 1
    da = connect(relay_port)
    da.sendall(relay_init(0, mac_a, 0x0101))
    db = connect(relay_port)
    db.sendall(relay_init(0, mac_b, 0x0101))
    settle(b)
    da.sendall(frame(mac_b, 0x0101, b"unicast to B"))
    expect(read_frame(db) == (mac_a, 0x0101, b"unicast to B"), "unicast: expected A's MAC and port")
    db.sendall(frame(b"\xff" * 6, 0x0101, b"broadcast" * 100))
    expect(read_frame(da) == (mac_b, 0x0101, b"broadcast" * 100), "broadcast: expected B's MAC and port")

    la = connect(relay_port)
    la.sendall(relay_init(1, mac_a, 0x0202))
    settle(b)
    cb = connect(relay_port)
    cb.sendall(relay_init(2, mac_b, 0x0303, mac_a, 0x0202) + block(b"sent early"))
    expect(read_exact(la, 10) == peer_record(mac_b, 0x0303), "listener: expected a request from B")
    aa = connect(relay_port)
    aa.sendall(relay_init(3, mac_a, 0x0202, mac_b, 0x0303))
    expect(read_exact(aa, 10) == peer_record(mac_b, 0x0303), "accept: expected B's record")
    expect(read_exact(cb, 10) == peer_record(mac_a, 0x0202), "connect: expected A's record")
    expect(read_block(aa) == b"sent early", "accept: expected the early block after the record")
    aa.sendall(block(b"z" * 51200))
    expect(read_block(cb) == b"z" * 51200, "connect: expected a block of 51200 bytes")
    for s in (da, db, la, cb, aa):
        s.close()

    b.sendall(bytes([3]))
    expect(read_message(a) == struct.pack("<BI", 3, id_b), "leave: expected disconnect peer with B's id")
    a.close()
    b.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
