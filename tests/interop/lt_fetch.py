"""A stand-in fetcher on python3-libtorrent with the command line and output of orvo-fetch.

  lt_fetch.py [--port N] [--seed-seconds N] [--timeout-seconds N] [--ip A] METAINFO FOLDER

Downloads into FOLDER (existing data is checked first, so a complete copy is seeded), prints one
progress line a second on stderr, "complete BYTES SECONDS" on stdout once every piece is verified
and flushed to disk, seeds for the given seconds, stops (announcing the stop) and exits 0. A
failure prints its reason and exits 1; the timeout exits 2. SIGTERM saves a resume file in
FOLDER, which the next run continues from; --ip binds listening and outgoing sockets.
"""
import argparse
import os
import signal
import sys
import time

import libtorrent as lt

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import swarm_lt  # noqa: E402

RESUME = ".lt_fetch.resume"


def save_resume(ses, handle, path):
    handle.save_resume_data(lt.save_resume_flags_t.flush_disk_cache)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        ses.wait_for_alert(100)
        for alert in ses.pop_alerts():
            if isinstance(alert, lt.save_resume_data_alert):
                with open(path + ".tmp", "wb") as out:
                    out.write(lt.write_resume_data_buf(alert.params))
                os.replace(path + ".tmp", path)
                return True
            if isinstance(alert, lt.save_resume_data_failed_alert):
                return False
    return False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=6881)
    parser.add_argument("--seed-seconds", type=float, default=0)
    parser.add_argument("--timeout-seconds", type=float, default=0)
    parser.add_argument("--ip")
    parser.add_argument("metainfo")
    parser.add_argument("folder")
    args = parser.parse_args()
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    signal.signal(signal.SIGINT, lambda *_: stop.append(1))
    start = time.monotonic()
    print("lt_fetch %s: %s into %s" % (lt.__version__, args.metainfo, args.folder), file=sys.stderr, flush=True)
    try:
        info = lt.torrent_info(args.metainfo)
    except RuntimeError as error:
        print("error: %s: %s" % (args.metainfo, error), file=sys.stderr, flush=True)
        return 1
    os.makedirs(args.folder, exist_ok=True)
    resume_path = os.path.join(args.folder, RESUME)
    resume = None
    if os.path.exists(resume_path):
        with open(resume_path, "rb") as data:
            resume = data.read()
    # Dialling with MSE reaches every peer, also those that insist on it; a plaintext first try
    # against such a peer would wait a minute before its encrypted retry.
    ses = swarm_lt.session(args.ip, args.port, out_enc="forced")
    params = lt.read_resume_data(resume) if resume else lt.add_torrent_params()
    params.ti = info
    params.save_path = args.folder
    handle = ses.add_torrent(params)
    completed_at = None
    next_line = start + 1
    last_down = 0
    while not stop:
        ses.wait_for_alert(50)
        for alert in ses.pop_alerts():
            if isinstance(alert, lt.listen_failed_alert):
                print("error: %s" % alert.message(), file=sys.stderr, flush=True)
                return 1
            if isinstance(alert, (lt.file_error_alert, lt.torrent_error_alert)):
                print("error: %s" % alert.message(), file=sys.stderr, flush=True)
                return 1
            if isinstance(alert, (lt.tracker_error_alert, lt.tracker_warning_alert, lt.tracker_reply_alert)):
                print("tracker: %s" % alert.message(), file=sys.stderr, flush=True)
            if isinstance(alert, (lt.hash_failed_alert, lt.peer_ban_alert)):
                print(alert.message(), file=sys.stderr, flush=True)
        status = handle.status()
        now = time.monotonic()
        if completed_at is None and status.is_seeding and status.total_wanted_done == status.total_wanted:
            # Verified; make sure it is on disk before saying so.
            save_resume(ses, handle, resume_path)
            completed_at = now
            print("complete %d %.3f" % (status.total_wanted, now - start), flush=True)
        if now >= next_line:
            down = status.total_payload_download
            print("progress %.1f%% down %.2f MB/s up %.2f MB/s peers %d" %
                  (status.progress * 100, (down - last_down) / 1e6, status.upload_payload_rate / 1e6,
                   status.num_peers), file=sys.stderr, flush=True)
            last_down = down
            next_line += 1
        if completed_at is None and args.timeout_seconds and now - start > args.timeout_seconds:
            print("timeout: %.1f%% after %d seconds" % (status.progress * 100, args.timeout_seconds),
                  file=sys.stderr, flush=True)
            return 2
        if completed_at is not None and now - completed_at >= args.seed_seconds:
            break
    if stop and completed_at is None:
        handle.pause()
        save_resume(ses, handle, resume_path)
    # Removing the torrent sends the stopped announce; give it a moment to leave.
    ses.remove_torrent(handle)
    deadline = time.monotonic() + 2
    while time.monotonic() < deadline:
        ses.wait_for_alert(100)
        if any(isinstance(a, lt.torrent_removed_alert) for a in ses.pop_alerts()):
            break
    time.sleep(0.2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
