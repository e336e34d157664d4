#!/usr/bin/python3
# Two libtorrent sessions on loopback, a seed and a leecher, moving one payload of BYTES bytes; the
# leecher's time runs from its first payload byte to its last. Prints one line:
#   "libtorrent MODE BYTES SECONDS MB/s encrypted=0|1"
# MODE is "plain" (encryption refused on both sides) or "rc4" (MSE forced, RC4 only).
# Usage: wire_libtorrent.py plain|rc4 BYTES WORKDIR [SEED_IP LEECH_IP]
import os
import random
import sys
import time

import libtorrent as lt

PIECE = 256 * 1024


def settings(mode, address, port):
    pack = lt.high_performance_seed()
    pack.update({
        "listen_interfaces": "%s:%d" % (address, port),
        "outgoing_interfaces": address,
        "enable_dht": False,
        "enable_lsd": False,
        "enable_upnp": False,
        "enable_natpmp": False,
        "enable_incoming_utp": False,
        "enable_outgoing_utp": False,
        "alert_mask": lt.alert.category_t.error_notification,
    })
    if mode == "rc4":
        pack.update({"in_enc_policy": 0, "out_enc_policy": 0, "allowed_enc_level": 2, "prefer_rc4": True})
    else:
        pack.update({"in_enc_policy": 2, "out_enc_policy": 2})
    return pack


def make_payload(folder, size):
    # Seeded noise, written once per size and reused by later rounds.
    path = os.path.join(folder, "seed", "payload.bin")
    if not os.path.exists(path) or os.path.getsize(path) != size:
        os.makedirs(os.path.dirname(path), exist_ok=True)
        generator = random.Random(11)
        with open(path, "wb") as out:
            left = size
            while left > 0:
                chunk = min(left, 1 << 20)
                out.write(generator.randbytes(chunk))
                left -= chunk
    storage = lt.file_storage()
    lt.add_files(storage, path)
    maker = lt.create_torrent(storage, PIECE)
    lt.set_piece_hashes(maker, os.path.dirname(path))
    return lt.torrent_info(lt.bencode(maker.generate()))


def main():
    mode, size, folder = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    seed_ip = sys.argv[4] if len(sys.argv) > 4 else "127.0.0.11"
    leech_ip = sys.argv[5] if len(sys.argv) > 5 else "127.0.0.12"
    if mode not in ("plain", "rc4"):
        sys.exit("mode must be plain or rc4")
    info = make_payload(folder, size)
    leech_dir = os.path.join(folder, "leech")
    leftover = os.path.join(leech_dir, "payload.bin")
    if os.path.exists(leftover):
        os.remove(leftover)

    # flags=0: no default plugins, so no PEX or metadata exchange.
    seed = lt.session(settings(mode, seed_ip, 20031), 0)
    leech = lt.session(settings(mode, leech_ip, 20032), 0)
    seeding = seed.add_torrent({"ti": info, "save_path": os.path.join(folder, "seed"),
                                "flags": lt.torrent_flags.seed_mode})
    getting = leech.add_torrent({"ti": lt.torrent_info(info), "save_path": leech_dir})
    deadline = time.monotonic() + 120
    while not seeding.status().state == lt.torrent_status.seeding:
        if time.monotonic() > deadline:
            sys.exit("seed never started")
        time.sleep(0.01)
    getting.connect_peer((seed_ip, 20031))

    first = last = None
    encrypted = 0
    while True:
        now = time.monotonic()
        status = getting.status()
        if first is None and status.total_payload_download > 0:
            first = now
        if first is not None and not encrypted:
            for peer in getting.get_peer_info():
                if peer.flags & lt.peer_info.rc4_encrypted:
                    encrypted = 1
        if status.is_seeding or status.progress >= 1.0:
            last = now
            break
        if now > deadline:
            sys.exit("transfer did not finish (%d of %d bytes)" % (status.total_wanted_done, size))
        time.sleep(0.001)
    # The first poll that saw data came up to one poll late; the span is at least one poll.
    seconds = max(last - first, 0.001)
    print("libtorrent %s %d %.6f %.1f encrypted=%d" % (mode, size, seconds, size / seconds / 1e6, encrypted))
    del seeding, getting
    del seed, leech
    os.remove(leftover)


if __name__ == "__main__":
    main()
