"""python3-libtorrent sessions for the swarm tests and benchmarks.

As a module: session() makes a session with everything that finds peers on its own switched off
(DHT, LSD, PEX, UPnP, NAT-PMP), so a swarm holds only the peers its tracker names.
As a program, a fixture peer:
  swarm_lt.py seed METAINFO FOLDER --ip A --port N [--enc forced|enabled|disabled] [--hp]
                                   [--up-limit BYTES_PER_S]
  swarm_lt.py get  METAINFO FOLDER --ip A --port N [--enc ...] [--timeout-seconds N]
A seed checks its data, prints "SEEDING" and seeds until SIGTERM. A leecher prints
"complete BYTES SECONDS FIRST_BYTE_SECONDS" when done and exits 0 (1 on failure, 2 on timeout).
"""
import argparse
import signal
import sys
import time

import libtorrent as lt

ENC = {"forced": 0, "enabled": 1, "disabled": 2}


def session(ip=None, port=6881, enc="enabled", hp=False, up_limit=0, rc4_only=False, out_enc=None):
    settings = lt.high_performance_seed() if hp else {}
    listen = "%s:%d" % (ip if ip else "0.0.0.0", port)
    settings.update({
        "listen_interfaces": listen,
        "enable_dht": False,
        "enable_lsd": False,
        "enable_upnp": False,
        "enable_natpmp": False,
        "enable_incoming_utp": False,
        "enable_outgoing_utp": False,
        "alert_mask": lt.alert.category_t.all_categories,
        # Fetchers of one test share an address; each is its own peer.
        "allow_multiple_connections_per_ip": True,
        "in_enc_policy": ENC[enc],
        "out_enc_policy": ENC[out_enc if out_enc else enc],
        "allowed_enc_level": 2 if rc4_only else 3,
        "prefer_rc4": rc4_only,
        "upload_rate_limit": up_limit,
        "announce_to_all_trackers": True,
    })
    if ip:
        settings["outgoing_interfaces"] = ip
    # Flags 0: no default plugins, so no PEX that would let peers learn of each other.
    ses = lt.session(settings, 0)
    if up_limit:
        # Rate limits skip local addresses unless the peers sit in the global class.
        rules = lt.ip_filter()
        rules.add_rule("0.0.0.0", "255.255.255.255", 1 << lt.session.global_peer_class_id)
        ses.set_peer_class_filter(rules)
    return ses


def add(ses, metainfo, folder, resume=None):
    params = lt.read_resume_data(resume) if resume else lt.add_torrent_params()
    params.ti = lt.torrent_info(metainfo)
    params.save_path = folder
    return ses.add_torrent(params)


def listen_failed(alert):
    return isinstance(alert, lt.listen_failed_alert)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["seed", "get"])
    parser.add_argument("metainfo")
    parser.add_argument("folder")
    parser.add_argument("--ip", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--enc", default="enabled", choices=sorted(ENC))
    parser.add_argument("--rc4", action="store_true")
    parser.add_argument("--hp", action="store_true")
    parser.add_argument("--up-limit", type=int, default=0)
    parser.add_argument("--timeout-seconds", type=float, default=300)
    args = parser.parse_args()
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    ses = session(args.ip, args.port, args.enc, args.hp, args.up_limit, args.rc4)
    start = time.monotonic()
    handle = add(ses, args.metainfo, args.folder)
    first_byte = None
    said = False
    while not stop:
        for alert in ses.pop_alerts():
            if listen_failed(alert):
                print("listen failed: %s" % alert.message(), flush=True)
                sys.exit(3)
            if isinstance(alert, (lt.tracker_error_alert, lt.torrent_error_alert, lt.hash_failed_alert)):
                print(alert.message(), flush=True)
        status = handle.status()
        if first_byte is None and status.total_payload_download > 0:
            first_byte = time.monotonic() - start
        if args.mode == "seed":
            if status.is_seeding and not said:
                print("SEEDING", flush=True)
                said = True
        elif status.is_seeding and status.total_wanted_done == status.total_wanted:
            now = time.monotonic() - start
            print("complete %d %.3f %.3f" % (status.total_wanted, now, first_byte if first_byte else now), flush=True)
            return 0
        elif time.monotonic() - start > args.timeout_seconds:
            print("timeout at %.1f%%" % (status.progress * 100), flush=True)
            return 2
        time.sleep(0.005 if args.mode == "get" else 0.1)
    handle.pause()
    return 0


if __name__ == "__main__":
    sys.exit(main())
