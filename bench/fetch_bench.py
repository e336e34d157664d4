"""Whole-download benchmark of a fetcher beside the libtorrent stand-in, in one namespace.

  fetch_bench.py FETCHER STAND_IN SWARM_LT WORK MIB ROUNDS

Run inside a fresh network namespace (fetch_vs_libtorrent.sh makes one): puts 10.77.0.0/16 on
lo, starts opentracker on 10.77.0.1:6969 and a high-performance libtorrent seed on 10.77.0.11,
and lets FETCHER ("ours") and STAND_IN ("libtorrent") leech the same payload in turns, each
into a fresh folder from a fresh address; plain, then with the seed forcing RC4. Then each side
seeds its finished copy to a fresh libtorrent leecher. Every copy is checked against the
payload. Prints one line per run and the ratio lines.

wall: from start to the "complete" line; after 1st byte: from the first MiB on the wire (lo's
counters, nothing else talks in the namespace) to "complete". Peak memory: the process's
maximum resident set (wait4).
"""
import hashlib
import os
import random
import shutil
import signal
import subprocess
import sys
import threading
import time

HOST = "10.77.0.1"
TRACKER = "http://%s:6969/announce" % HOST
PYTHON = "/usr/bin/python3"


def sh(*command):
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def device_bytes(device="lo", sent_too=False):
    """Bytes the device received (and sent, with sent_too) so far, from /proc/net/dev."""
    with open("/proc/net/dev") as table:
        for line in table:
            name, _, rest = line.partition(":")
            if name.strip() == device:
                fields = rest.split()
                return int(fields[0]) + (int(fields[8]) if sent_too else 0)
    return 0


def sha1(path):
    digest = hashlib.sha1()
    with open(path, "rb") as data:
        while True:
            block = data.read(1 << 22)
            if not block:
                return digest.hexdigest()
            digest.update(block)


def fetch_command(fetcher, ip):
    if fetcher.endswith(".py"):
        return [PYTHON, fetcher, "--ip", ip]
    return [fetcher]


class Run:
    """One process whose stdout is read line by line and whose peak memory is taken at its end."""

    def __init__(self, command, log, temp):
        self.log = open(log, "wb")
        self.start = time.monotonic()
        # Resume files go below $TMPDIR: one folder per copy, so no run finds another's.
        os.makedirs(temp, exist_ok=True)
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=self.log,
                                        env=dict(os.environ, TMPDIR=temp))
        self.lines = []
        self.complete_at = None
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()
        self.peak_kib = 0
        self.code = None

    def read(self):
        for raw in self.process.stdout:
            line = raw.decode(errors="replace").strip()
            if line.startswith("complete ") and self.complete_at is None:
                self.complete_at = time.monotonic()
            self.lines.append(line)

    def alive(self):
        """Whether the process still runs, without reaping it (finish takes its peak memory)."""
        try:
            return os.waitid(os.P_PID, self.process.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is None
        except ChildProcessError:
            return False

    def finish(self, timeout, stop=False):
        if stop and self.alive():
            os.kill(self.process.pid, signal.SIGTERM)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            pid, status, usage = os.wait4(self.process.pid, os.WNOHANG)
            if pid:
                self.code = os.waitstatus_to_exitcode(status)
                self.process.returncode = self.code
                self.peak_kib = usage.ru_maxrss
                self.reader.join(2)
                self.log.close()
                return self.code
            time.sleep(0.01)
        self.process.kill()
        return self.finish(5)


def first_mib_watch(stop, found, device="lo", sent_too=False):
    """Appends the time to found once a MiB has crossed the device since the call; ends when stop
    is not empty."""
    base = device_bytes(device, sent_too)
    while not stop:
        if device_bytes(device, sent_too) - base > (1 << 20):
            found.append(time.monotonic())
            return
        time.sleep(0.001)


def leech(side, command, metainfo, folder, payload_sha, mib, logs):
    stop, first = [], []
    watch = threading.Thread(target=first_mib_watch, args=(stop, first), daemon=True)
    watch.start()
    run = Run(command + ["--seed-seconds", "0", "--timeout-seconds", "300", metainfo, folder],
              os.path.join(logs, "%s-%d.log" % (side, int(time.time() * 1000))), folder + ".tmp")
    code = run.finish(330)
    stop.append(1)
    ok = code == 0 and run.complete_at is not None and sha1(os.path.join(folder, "payload.bin")) == payload_sha
    if not ok:
        return None
    wall = run.complete_at - run.start
    after = run.complete_at - first[0] if first else wall
    mb = mib * 1048576 / 1e6
    return {"wall": mb / wall, "after": mb / max(after, 1e-6), "seconds": wall, "peak": run.peak_kib / 1024}


def make_payload(work, mib, seed, announce):
    """MIB MiB of seeded random bytes in work/seed/payload.bin and their metainfo (256 KiB pieces);
    returns the seed's folder, the payload's SHA-1, the metainfo's path and its info hash."""
    data = os.path.join(work, "seed")
    os.makedirs(data, exist_ok=True)
    payload = os.path.join(data, "payload.bin")
    generator = random.Random(seed)
    with open(payload, "wb") as out:
        for _ in range(mib):
            out.write(generator.randbytes(1 << 20))
    metainfo = os.path.join(work, "payload.torrent")
    sh("mktorrent", "-l", "18", "-a", announce, "-o", metainfo, payload)
    import libtorrent as lt
    return data, sha1(payload), metainfo, str(lt.torrent_info(metainfo).info_hash())


def start_tracker(work, host, info_hash):
    """opentracker on host:6969 in a chroot below work, with info_hash on its whitelist."""
    root = os.path.join(work, "tracker")
    os.makedirs(root, exist_ok=True)
    os.chmod(root, 0o755)
    with open(os.path.join(root, "whitelist.txt"), "w") as whitelist:
        whitelist.write(info_hash + "\n")
    os.chmod(os.path.join(root, "whitelist.txt"), 0o644)
    with open(os.path.join(root, "opentracker.conf"), "w") as conf:
        conf.write("listen.tcp_udp %s:6969\ntracker.rootdir %s\ntracker.user nobody\naccess.whitelist /whitelist.txt\n"
                   % (host, root))
    tracker = subprocess.Popen(["/usr/bin/opentracker", "-f", os.path.join(root, "opentracker.conf")],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # The whitelist is read again on SIGHUP, once the tracker is up.
    time.sleep(0.3)
    tracker.send_signal(signal.SIGHUP)
    time.sleep(0.4)
    return tracker


def main():
    fetcher, stand_in, swarm_lt, work, mib, rounds = sys.argv[1:7]
    mib, rounds = int(mib), int(rounds)
    sh("ip", "link", "set", "lo", "up")
    sh("ip", "addr", "add", HOST + "/16", "dev", "lo")
    logs = os.path.join(work, "logs")
    os.makedirs(logs, exist_ok=True)
    data, payload_sha, metainfo, info_hash = make_payload(work, mib, 7, TRACKER)

    tracker = start_tracker(work, HOST, info_hash)

    sides = [("ours", fetcher), ("libtorrent", stand_in)]
    address = [0]

    def fresh_ip():
        address[0] += 1
        return "10.77.1.%d" % address[0]

    status = 0
    print("%-10s %-6s %5s %9s %11s %14s %9s" % ("side", "mode", "round", "seconds", "MB/s wall", "MB/s 1st byte", "peak MiB"))
    finished = {}
    for mode in ("plain", "rc4"):
        seed_command = [PYTHON, swarm_lt, "seed", metainfo, data, "--ip", "10.77.0.11", "--port", "20011", "--hp"]
        if mode == "rc4":
            seed_command += ["--enc", "forced", "--rc4"]
        seed = subprocess.Popen(seed_command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        if seed.stdout.readline().strip() != b"SEEDING":
            print("the libtorrent seed did not start", file=sys.stderr)
            return 1
        best = {}
        for number in range(rounds):
            for side, program in sides:
                folder = os.path.join(work, "%s-%s-%d" % (side, mode, number))
                result = leech(side, fetch_command(program, fresh_ip()), metainfo, folder, payload_sha, mib, logs)
                if result is None:
                    print("%-10s %-6s %5d failed (logs in %s)" % (side, mode, number + 1, logs))
                    status = 1
                    continue
                print("%-10s %-6s %5d %9.3f %11.1f %14.1f %9.1f" % (side, mode, number + 1, result["seconds"],
                                                                   result["wall"], result["after"], result["peak"]))
                sys.stdout.flush()
                kept = best.setdefault(side, {"wall": 0, "after": 0, "peak": 0})
                kept["wall"] = max(kept["wall"], result["wall"])
                kept["after"] = max(kept["after"], result["after"])
                kept["peak"] = max(kept["peak"], result["peak"])
                previous = finished.get(side)
                finished[side] = folder
                if previous and previous != folder:
                    shutil.rmtree(previous, ignore_errors=True)
        seed.send_signal(signal.SIGTERM)
        seed.wait()
        ratio_line("leech " + mode, mib, best)

    # Seeding: each side serves its own finished copy to a fresh libtorrent leecher, alone.
    best = {}
    for number in range(rounds):
        for side, program in sides:
            if side not in finished:
                continue
            seeder = Run(fetch_command(program, fresh_ip()) + ["--seed-seconds", "600", metainfo, finished[side]],
                         os.path.join(logs, "%s-seed-%d.log" % (side, number)), finished[side] + ".tmp")
            deadline = time.monotonic() + 120
            while seeder.complete_at is None and time.monotonic() < deadline and seeder.alive():
                time.sleep(0.01)
            if seeder.complete_at is None:
                print("%-10s %-6s %5d seeder never reported its copy complete" % (side, "seed", number + 1))
                seeder.finish(10, stop=True)
                status = 1
                continue
            out = os.path.join(work, "leecher-%s-%d" % (side, number))
            started = time.monotonic()
            got = subprocess.run([PYTHON, swarm_lt, "get", metainfo, out, "--ip", fresh_ip().replace("10.77.1.", "10.77.2."),
                                  "--port", "20021", "--timeout-seconds", "300"],
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            wall = time.monotonic() - started
            seeder.finish(15, stop=True)
            fields = got.stdout.decode().split()
            ok = got.returncode == 0 and len(fields) == 4 and sha1(os.path.join(out, "payload.bin")) == payload_sha
            shutil.rmtree(out, ignore_errors=True)
            if not ok:
                print("%-10s %-6s %5d leecher failed: %s" % (side, "seed", number + 1, got.stdout.decode().strip()))
                status = 1
                continue
            seconds, first = float(fields[2]), float(fields[3])
            mb = mib * 1048576 / 1e6
            result = {"wall": mb / wall, "after": mb / max(seconds - first, 1e-6), "peak": seeder.peak_kib / 1024}
            print("%-10s %-6s %5d %9.3f %11.1f %14.1f %9.1f" % (side, "seed", number + 1, wall, result["wall"],
                                                               result["after"], result["peak"]))
            sys.stdout.flush()
            kept = best.setdefault(side, {"wall": 0, "after": 0, "peak": 0})
            for key in ("wall", "after", "peak"):
                kept[key] = max(kept[key], result[key])
    ratio_line("seed", mib, best)
    tracker.terminate()
    tracker.wait()
    return status


def ratio_line(what, mib, best):
    ours, theirs = best.get("ours"), best.get("libtorrent")
    if not ours or not theirs or not theirs["wall"] or not theirs["after"]:
        print("fetch %-11s %d MiB: not measured" % (what, mib))
        return
    print("fetch %-11s %d MiB best: ours %.1f MB/s wall, %.1f after 1st byte, peak %.0f MiB; libtorrent %.1f, %.1f, %.0f MiB;"
          " ratio %.2fx wall, %.2fx after 1st byte, memory %.2fx" %
          (what, mib, ours["wall"], ours["after"], ours["peak"], theirs["wall"], theirs["after"], theirs["peak"],
           ours["wall"] / theirs["wall"], ours["after"] / theirs["after"],
           ours["peak"] / theirs["peak"] if theirs["peak"] else 0))
    sys.stdout.flush()


if __name__ == "__main__":
    sys.exit(main())
