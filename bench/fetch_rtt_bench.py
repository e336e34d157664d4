"""Whole downloads over a link with latency, a fetcher beside the libtorrent stand-in.

  fetch_rtt_bench.py FETCHER STAND_IN SWARM_LT DELAY_LINK WORK MIB ROUNDS RTT_MS...

Run inside a fresh network namespace (fetch_rtt_vs_libtorrent.sh makes one), which becomes the
far side: opentracker on 198.18.2.1:6969 and one libtorrent seed on 198.18.2.11. The leechers
live in a second namespace joined to it by orvo-delay-link, two TUN devices that hold every
packet RTT/2 in each direction. For each round trip, FETCHER ("ours") and STAND_IN
("libtorrent") leech the same payload (256 KiB pieces) in turns, each into a fresh folder and,
for the stand-in, from a fresh address. Every copy is checked against the payload.

wall: from start to the "complete" line. start: from start to the first MiB over the link.
after start: the rate from then to "complete". The pipeline bound is what a connection that
keeps 20 requests of 16 KiB (at most one piece) outstanding can move in one round trip.
"""
import os
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fetch_bench  # noqa: E402

TRACKER_IP = "198.18.2.1"
SEED_IP = "198.18.2.11"
FAR_LINK, NEAR_LINK = "orvo-latf", "orvo-latn"
PIECE = 1 << 18
PIPELINE_BYTES = min(20 * 16384, PIECE)
PYTHON = fetch_bench.PYTHON


sh = fetch_bench.sh


class Lab:
    """The two namespaces and the delaying link between them, for one round trip."""

    def __init__(self, link_program, rtt_ms, work):
        self.link = subprocess.Popen([link_program, NEAR_LINK, FAR_LINK, "%g" % (rtt_ms / 2.0)],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        if self.link.stdout.readline().strip() != b"READY":
            raise RuntimeError("orvo-delay-link did not start")
        # The leechers' namespace, held open by a process that only waits.
        self.holder = subprocess.Popen(["unshare", "-n", "sleep", "infinity"])
        time.sleep(0.2)
        self.near = ["nsenter", "-t", str(self.holder.pid), "-n"]
        self.addresses = 0
        try:
            self.configure()
        except Exception:
            self.close()
            raise

    def configure(self):
        near = self.near
        sh("ip", "link", "set", NEAR_LINK, "netns", str(self.holder.pid))
        sh("ip", "link", "set", FAR_LINK, "up")
        sh("ip", "addr", "add", "198.18.1.1", "peer", "198.18.1.2", "dev", FAR_LINK)
        sh("ip", "route", "add", "10.77.0.0/16", "via", "198.18.1.2", "dev", FAR_LINK)
        # libtorrent binds its sockets to the device that holds its address: every address lives
        # on a link device, so no socket is tied to lo.
        for address in (TRACKER_IP, SEED_IP):
            sh("ip", "addr", "add", address + "/32", "dev", FAR_LINK)
        sh(*near, "ip", "link", "set", "lo", "up")
        sh(*near, "ip", "link", "set", NEAR_LINK, "up")
        sh(*near, "ip", "addr", "add", "198.18.1.2", "peer", "198.18.1.1", "dev", NEAR_LINK)
        sh(*near, "ip", "route", "add", "198.18.2.0/24", "via", "198.18.1.1")

    def fresh_ip(self):
        self.addresses += 1
        address = "10.77.1.%d" % self.addresses
        sh(*self.near, "ip", "addr", "add", address + "/32", "dev", NEAR_LINK)
        return address

    def close(self):
        for process in (self.holder, self.link):
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(5)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


def leech(lab, command, metainfo, folder, payload_sha, mib, logs, label):
    first = []
    stop = []
    watcher = threading.Thread(target=fetch_bench.first_mib_watch, args=(stop, first, FAR_LINK, True), daemon=True)
    watcher.start()
    run = fetch_bench.Run(lab.near + command + ["--seed-seconds", "0", "--timeout-seconds", "300", metainfo, folder],
                          os.path.join(logs, "%s.log" % label), folder + ".tmp")
    deadline = time.monotonic() + 320
    while run.complete_at is None and run.alive() and time.monotonic() < deadline:
        time.sleep(0.01)
    stop.append(1)
    # The measure ends at "complete"; the orderly stop after it is not waited for long.
    code = run.finish(20, stop=True)
    ok = run.complete_at is not None and fetch_bench.sha1(os.path.join(folder, "payload.bin")) == payload_sha
    if not ok:
        print("  %s failed (exit %s)" % (label, code))
        return None
    wall = run.complete_at - run.start
    started = (first[0] if first else run.start) - run.start
    mb = mib * 1048576 / 1e6
    return {"wall": mb / wall, "start": started, "after": mb / max(wall - started, 1e-6), "seconds": wall}


def main():
    fetcher, stand_in, swarm_lt, link_program, work, mib, rounds = sys.argv[1:8]
    rtts = [float(value) for value in sys.argv[8:]] or [0.0, 20.0, 100.0]
    mib, rounds = int(mib), int(rounds)
    sh("ip", "link", "set", "lo", "up")
    logs = os.path.join(work, "logs")
    os.makedirs(logs, exist_ok=True)
    data, payload_sha, metainfo, info_hash = fetch_bench.make_payload(work, mib, 11,
                                                                       "http://%s:6969/announce" % TRACKER_IP)
    status = 0
    print("%-10s %7s %5s %9s %11s %9s %15s" % ("side", "RTT ms", "round", "seconds", "MB/s wall", "start s",
                                                "MB/s after start"))
    for rtt in rtts:
        status |= one_round_trip(rtt, fetcher, stand_in, swarm_lt, link_program, work, metainfo, info_hash, data,
                                 payload_sha, mib, rounds, logs)
    return status


def one_round_trip(rtt, fetcher, stand_in, swarm_lt, link_program, work, metainfo, info_hash, data, payload_sha, mib,
                   rounds, logs):
    status = 0
    best = {}
    lab = Lab(link_program, rtt, work)
    seed = tracker = None
    try:
        # A tracker of its own for each round trip: no leecher of another one is named to the next.
        tracker = fetch_bench.start_tracker(work, TRACKER_IP, info_hash)
        seed = subprocess.Popen([PYTHON, swarm_lt, "seed", metainfo, data, "--ip", SEED_IP, "--port", "20011", "--hp"],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        if seed.stdout.readline().strip() != b"SEEDING":
            print("the libtorrent seed did not start", file=sys.stderr)
            return 1
        for number in range(rounds):
            for side, program in (("ours", fetcher), ("libtorrent", stand_in)):
                folder = os.path.join(work, "%s-%g-%d" % (side, rtt, number))
                label = "%s-rtt%g-%d" % (side, rtt, number)
                result = leech(lab, fetch_bench.fetch_command(program, lab.fresh_ip()), metainfo, folder, payload_sha,
                               mib, logs, label)
                subprocess.run(["rm", "-rf", folder, folder + ".tmp"])
                if result is None:
                    status = 1
                    continue
                print("%-10s %7g %5d %9.3f %11.2f %9.2f %15.2f" % (side, rtt, number + 1, result["seconds"],
                                                                   result["wall"], result["start"], result["after"]))
                sys.stdout.flush()
                kept = best.setdefault(side, {"wall": 0, "after": 0, "start": None})
                kept["wall"] = max(kept["wall"], result["wall"])
                kept["after"] = max(kept["after"], result["after"])
                if kept["start"] is None or result["start"] < kept["start"]:
                    kept["start"] = result["start"]
    finally:
        for process in (seed, tracker):
            if process is not None:
                process.terminate()
                process.wait()
        lab.close()
    ratio_line(rtt, mib, best)
    return status


def ratio_line(rtt, mib, best):
    ours, theirs = best.get("ours"), best.get("libtorrent")
    if not ours or not theirs or not theirs["wall"]:
        print("fetch rtt %g ms %d MiB: not measured" % (rtt, mib))
        return
    bound = ""
    if rtt > 0:
        limit = PIPELINE_BYTES / (rtt / 1000.0) / 1e6
        bound = "; pipeline bound %.2f MB/s, ours %.0f%% of it after start (%.0f%% wall)" % (
            limit, 100 * ours["after"] / limit, 100 * ours["wall"] / limit)
    print("fetch rtt %g ms %d MiB best: ours %.2f MB/s wall, start %.2f s; libtorrent %.2f MB/s wall, start %.2f s;"
          " ratio %.2fx wall, start %.2fx%s" %
          (rtt, mib, ours["wall"], ours["start"], theirs["wall"], theirs["start"], ours["wall"] / theirs["wall"],
           ours["start"] / theirs["start"] if theirs["start"] else 0, bound))
    sys.stdout.flush()


if __name__ == "__main__":
    # A stop from outside still takes the lab, the seed and the tracker down.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    sys.exit(main())
