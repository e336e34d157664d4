"""A hostile BitTorrent peer for the swarm tests.

  hostile_peer.py METAINFO TRACKER_URL --ip A --port N

It announces itself (from A) to the tracker, listens on A:N and dials every peer the tracker
names. On each connection it handshakes correctly (plain, no extensions), claims every piece,
unchokes, answers every request with wrong bytes and, once it has sent a piece's worth,
mixes in nonsense: an unknown message id, a HAVE past the last piece, a block nobody asked for.
It prints one line per event: "CONNECTED ip:port", "CORRUPT PIECE SENT n", "NONSENSE SENT",
"CLOSED ip:port after N blocks" when the other side ends the connection.
"""
import argparse
import http.client
import os
import socket
import struct
import sys
import threading
import time
import urllib.parse

import libtorrent as lt

PEER_ID = b"-HP0001-" + b"hostilehosti"


def say(text):
    print(text, flush=True)


def read_exactly(conn, count):
    data = b""
    while len(data) < count:
        part = conn.recv(count - len(data))
        if not part:
            raise EOFError
        data += part
    return data


class Torrent:
    def __init__(self, path):
        info = lt.torrent_info(path)
        self.hash = bytes.fromhex(str(info.info_hash()))
        self.pieces = info.num_pieces()
        self.piece_length = info.piece_length()


def serve(conn, address, torrent, dialled):
    name = "%s:%d" % address
    blocks = 0
    try:
        conn.settimeout(60)
        handshake = b"\x13BitTorrent protocol" + b"\0" * 8 + torrent.hash + PEER_ID
        if dialled:
            conn.sendall(handshake)
        theirs = read_exactly(conn, 68)
        if theirs[:20] != b"\x13BitTorrent protocol" or theirs[28:48] != torrent.hash:
            say("REFUSED %s (not a plain handshake for this torrent)" % name)
            conn.close()
            return
        if not dialled:
            conn.sendall(handshake)
        say("CONNECTED %s" % name)
        bits = bytearray((torrent.pieces + 7) // 8)
        for index in range(torrent.pieces):
            bits[index // 8] |= 0x80 >> (index % 8)
        conn.sendall(struct.pack(">IB", 1 + len(bits), 5) + bytes(bits) + struct.pack(">IB", 1, 1))
        sent_bytes = 0
        corrupt_pieces = 0
        nonsense = False
        while True:
            length = struct.unpack(">I", read_exactly(conn, 4))[0]
            if length == 0:
                continue
            if length > 1 << 20:
                break
            message = read_exactly(conn, length)
            if message[0] != 6 or length != 13:
                continue
            index, begin, size = struct.unpack(">III", message[1:])
            size = min(size, 1 << 17)
            wrong = bytes((index * 7 + begin + i) & 0xFF for i in range(size))
            conn.sendall(struct.pack(">IBII", 9 + size, 7, index, begin) + wrong)
            blocks += 1
            sent_bytes += size
            while sent_bytes >= torrent.piece_length * (corrupt_pieces + 1):
                corrupt_pieces += 1
                say("CORRUPT PIECE SENT %d" % corrupt_pieces)
            if corrupt_pieces >= 1 and not nonsense:
                nonsense = True
                conn.sendall(struct.pack(">IB", 9, 0xEE) + os.urandom(8))
                conn.sendall(struct.pack(">IBI", 5, 4, torrent.pieces + 1000))
                conn.sendall(struct.pack(">IBII", 9 + 100, 7, torrent.pieces + 5, 1 << 30) + b"x" * 100)
                say("NONSENSE SENT")
    except (EOFError, ConnectionError, socket.timeout, OSError):
        pass
    say("CLOSED %s after %d blocks" % (name, blocks))
    conn.close()


def announce(url, torrent, ip, port):
    query = urllib.parse.urlencode({
        "info_hash": torrent.hash, "peer_id": PEER_ID, "port": port, "uploaded": 0, "downloaded": 0,
        "left": 0, "compact": 1, "event": "started", "numwant": 50})
    parts = urllib.parse.urlsplit(url)
    conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=5, source_address=(ip, 0))
    conn.request("GET", parts.path + "?" + query)
    body = conn.getresponse().read()
    conn.close()
    reply = lt.bdecode(body)
    peers = reply.get(b"peers", b"") if isinstance(reply, dict) else b""
    found = []
    for at in range(0, len(peers) - 5, 6):
        host = socket.inet_ntoa(peers[at:at + 4])
        found.append((host, struct.unpack(">H", peers[at + 4:at + 6])[0]))
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("metainfo")
    parser.add_argument("tracker")
    parser.add_argument("--ip", required=True)
    parser.add_argument("--port", type=int, required=True)
    args = parser.parse_args()
    torrent = Torrent(args.metainfo)
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((args.ip, args.port))
    listener.listen(16)

    def accept():
        while True:
            conn, address = listener.accept()
            threading.Thread(target=serve, args=(conn, address, torrent, False), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    dialled = set()
    say("LISTENING")
    while True:
        try:
            for peer in announce(args.tracker, torrent, args.ip, args.port):
                if peer in dialled or peer == (args.ip, args.port):
                    continue
                dialled.add(peer)
                try:
                    conn = socket.create_connection(peer, timeout=5, source_address=(args.ip, 0))
                except OSError:
                    continue
                threading.Thread(target=serve, args=(conn, peer, torrent, True), daemon=True).start()
        except (OSError, http.client.HTTPException, RuntimeError) as error:
            say("announce failed: %s" % error)
        time.sleep(1)


if __name__ == "__main__":
    sys.exit(main())
