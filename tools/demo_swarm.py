#!/usr/bin/python3
"""A small private swarm for the demo and the client's end-to-end tests, and the demo's driver.

  demo_swarm.py swarm DIR [--mib N] [--up-limit BYTES_PER_S]
      Makes a deterministic multi-file payload under DIR/payload, its v1 metainfo, an
      opentracker that whitelists its info-hash, a python3-libtorrent seed of the payload and an
      HTTP server for the metainfo, all on 127.0.0.1 ports picked at start. Writes DIR/swarm.json
      (urls, ports, files and their SHA-1) and DIR/swarm.env (the same as KEY=VALUE lines) once
      everything is ready, prints "READY URL", and runs until SIGTERM. SIGUSR1 takes the seed out
      of the swarm, SIGUSR2 brings it back. Each second it appends the peers the seed sees, with
      their progress and the bytes sent to them, to DIR/peers.log ("TIME SENT IP:PORT=PROGRESS:BYTES
      ...", SENT counting every connection since the start).
  demo_swarm.py verify DIR FOLDER
      Exit 0 when FOLDER holds every payload file with its SHA-1 and no ".partial" file.
  demo_swarm.py get URL FOLDER [--timeout-seconds N]
      A libtorrent leecher that fetches the metainfo from URL and downloads into FOLDER.
  demo_swarm.py run DIR --program PATH|--stand-in [--mib N] [--shots FOLDER]
      The demo: starts the swarm, runs the program on it (or the stand-in leecher), prints the
      state and progress, takes screenshots of the main window at each state when a display is
      there, verifies the bytes and exits 0 only when the download completed and verified.

Must run inside a private network namespace (tools/demo makes one): it binds 127.0.0.1 only.
"""
import argparse
import hashlib
import http.server
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

import libtorrent as lt

PAYLOAD_NAME = "demo-payload"
PIECE_SIZE = 65536


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, seconds):
    end = time.time() + seconds
    while time.time() < end:
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return True
        time.sleep(0.05)
    return False


def make_payload(root, mib):
    """Files of odd sizes in subfolders, so pieces straddle files; the same bytes every run."""
    rng = random.Random(20261219)
    total = max(1, mib) << 20
    sizes = [("readme.txt", 4321), ("data/part-a.bin", total // 2 + 17),
             ("data/part-b.bin", total // 4 - 5), ("data/deeper/part-c.bin", total // 4 + 3),
             ("data/one-byte.bin", 1)]
    files = []
    for name, size in sizes:
        path = os.path.join(root, PAYLOAD_NAME, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as out:
            left = size
            while left > 0:
                chunk = min(left, 1 << 20)
                out.write(rng.randbytes(chunk))
                left -= chunk
        with open(path, "rb") as f:
            files.append({"path": name, "size": size, "sha1": hashlib.sha1(f.read()).hexdigest()})
    return files


def make_torrent(root, announce, out_path):
    fs = lt.file_storage()
    lt.add_files(fs, os.path.join(root, PAYLOAD_NAME))
    t = lt.create_torrent(fs, PIECE_SIZE, flags=lt.create_torrent.v1_only)
    t.add_tracker(announce)
    t.set_creator("Korvane Orvo demo")
    lt.set_piece_hashes(t, root)
    data = lt.bencode(t.generate())
    with open(out_path, "wb") as f:
        f.write(data)
    return str(lt.torrent_info(out_path).info_hash())


def start_tracker(folder, port, info_hash):
    os.makedirs(folder, exist_ok=True)
    os.chmod(folder, 0o755)
    whitelist = os.path.join(folder, "whitelist.txt")
    with open(whitelist, "w") as f:
        f.write(info_hash + "\n")
    os.chmod(whitelist, 0o644)
    conf = os.path.join(folder, "opentracker.conf")
    with open(conf, "w") as f:
        # The whitelist path is inside the chroot (the root folder).
        f.write("listen.tcp_udp 127.0.0.1:%d\ntracker.rootdir %s\ntracker.user nobody\n"
                "access.whitelist /whitelist.txt\n" % (port, folder))
    log = open(os.path.join(folder, "opentracker.log"), "w")
    process = subprocess.Popen(["/usr/bin/opentracker", "-f", conf], stdout=log, stderr=log)
    if not wait_port(port, 10):
        process.kill()
        raise SystemExit("opentracker did not start (see %s)" % log.name)
    return process


def lt_session(port, up_limit=0):
    ses = lt.session({
        "listen_interfaces": "127.0.0.1:%d" % port,
        "enable_dht": False, "enable_lsd": False, "enable_upnp": False, "enable_natpmp": False,
        "enable_incoming_utp": False, "enable_outgoing_utp": False,
        "allow_multiple_connections_per_ip": True,
        "alert_mask": lt.alert.category_t.error_notification | lt.alert.category_t.status_notification,
        "upload_rate_limit": up_limit,
    }, 0)
    if up_limit:
        # Rate limits skip local peers unless they are put in the global class.
        rules = lt.ip_filter()
        rules.add_rule("0.0.0.0", "255.255.255.255", 1 << lt.session.global_peer_class_id)
        ses.set_peer_class_filter(rules)
    return ses


class MetainfoHandler(http.server.SimpleHTTPRequestHandler):
    fetched = []

    def log_message(self, fmt, *args):
        MetainfoHandler.fetched.append(self.path)
        sys.stderr.write("http: %s\n" % (fmt % args))


def serve_http(folder, port=0):
    """An HTTP server over folder; port 0 lets the system choose, which another test cannot take
    between choosing and binding (the server's port is in server.server_address)."""
    handler = lambda *a, **k: MetainfoHandler(*a, directory=folder, **k)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


class Swarm:
    def __init__(self, folder, mib, up_limit=0):
        self.folder = os.path.abspath(folder)
        self.mib = mib
        self.up_limit = up_limit
        self.tracker = None
        self.session = None
        self.handle = None
        self.http = None

    def start(self):
        payload = os.path.join(self.folder, "payload")
        www = os.path.join(self.folder, "www")
        os.makedirs(www, exist_ok=True)
        files = make_payload(payload, self.mib)
        tracker_port, seed_port = free_port(), free_port()
        announce = "http://127.0.0.1:%d/announce" % tracker_port
        metainfo = os.path.join(www, PAYLOAD_NAME + ".torrent")
        info_hash = make_torrent(payload, announce, metainfo)
        self.tracker = start_tracker(os.path.join(self.folder, "tracker"), tracker_port, info_hash)
        self.session = lt_session(seed_port, self.up_limit)
        params = lt.add_torrent_params()
        params.ti = lt.torrent_info(metainfo)
        params.save_path = payload
        self.handle = self.session.add_torrent(params)
        end = time.time() + 60
        while self.handle.status().state != lt.torrent_status.seeding:
            if time.time() > end:
                raise SystemExit("the seed did not verify its data")
            time.sleep(0.05)
        self.http = serve_http(www)
        http_port = self.http.server_address[1]
        self.info = {
            "metainfo_url": "http://127.0.0.1:%d/%s.torrent" % (http_port, PAYLOAD_NAME),
            "missing_url": "http://127.0.0.1:%d/missing.torrent" % http_port,
            "metainfo": metainfo, "announce": announce, "info_hash": info_hash,
            "name": PAYLOAD_NAME, "payload": os.path.join(payload, PAYLOAD_NAME),
            "tracker_port": tracker_port, "http_port": http_port, "seed_port": seed_port,
            "files": files, "bytes": sum(f["size"] for f in files),
        }
        temp = os.path.join(self.folder, "swarm.json.tmp")
        with open(temp, "w") as f:
            json.dump(self.info, f, indent=1)
        with open(os.path.join(self.folder, "swarm.env"), "w") as f:
            for key, value in self.info.items():
                if key != "files":
                    f.write("%s=%s\n" % (key, value))
        os.rename(temp, os.path.join(self.folder, "swarm.json"))
        return self.info

    def peers(self):
        """(address, progress, bytes sent to it) of every peer the seed is connected to."""
        if self.handle is None:
            return []
        return [("%s:%d" % p.ip, p.progress, p.total_upload) for p in self.handle.get_peer_info()]

    def stop(self):
        if self.http:
            self.http.shutdown()
        if self.tracker:
            self.tracker.terminate()
            try:
                self.tracker.wait(5)
            except subprocess.TimeoutExpired:
                self.tracker.kill()


def verify(info, folder):
    """Problems found: missing or different files, and ".partial" names anywhere under folder."""
    problems = []
    for f in info["files"]:
        path = os.path.join(folder, f["path"])
        if not os.path.isfile(path):
            problems.append("missing " + f["path"])
            continue
        with open(path, "rb") as data:
            if hashlib.sha1(data.read()).hexdigest() != f["sha1"]:
                problems.append("different " + f["path"])
    for top, _, names in os.walk(folder):
        problems += ["left " + os.path.join(top, n) for n in names if n.endswith(".partial")]
    return problems


def command_swarm(args):
    swarm = Swarm(args.folder, args.mib, args.up_limit)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    # Not auto-managed, or the session's queue would start it again.
    signal.signal(signal.SIGUSR1, lambda *_: (swarm.handle.unset_flags(lt.torrent_flags.auto_managed),
                                              swarm.handle.pause()))
    signal.signal(signal.SIGUSR2, lambda *_: swarm.handle.resume())
    info = swarm.start()
    print("READY %s" % info["metainfo_url"], flush=True)
    with open(os.path.join(swarm.folder, "peers.log"), "a") as log:
        while not stop.wait(1.0):
            total = swarm.handle.status().total_payload_upload
            log.write("%.1f %d %s\n" % (time.time(), total, " ".join("%s=%.3f:%d" % p for p in swarm.peers())))
            log.flush()
    swarm.stop()
    return 0


def command_verify(args):
    with open(os.path.join(args.folder, "swarm.json")) as f:
        info = json.load(f)
    problems = verify(info, args.download)
    for p in problems:
        print(p)
    return 1 if problems else 0


def command_get(args):
    import urllib.request
    folder = os.path.abspath(args.download)
    os.makedirs(folder, exist_ok=True)
    data = urllib.request.urlopen(args.url, timeout=30).read()
    ses = lt_session(free_port())
    params = lt.add_torrent_params()
    params.ti = lt.torrent_info(lt.bdecode(data))
    params.save_path = folder
    handle = ses.add_torrent(params)
    end = time.time() + args.timeout_seconds
    while time.time() < end:
        status = handle.status()
        if status.is_seeding:
            print("complete %d" % status.total_wanted, flush=True)
            return 0
        time.sleep(0.2)
    return 2


# ---- the demo's driver ---------------------------------------------------------------------

SKIN_OVERRIDE = """<?xml version="1.0"?>
<!-- The demo's own settings: listed first in main.lst, so they win over the default skin's. -->
<Application>
  <User>
    <Torrent>%s</Torrent>
    <PromptForOutput>FALSE</PromptForOutput>
  </User>
</Application>
"""


def make_skin(source, folder, url):
    """A copy of the skin folder with an override document first in main.lst."""
    shutil.copytree(source, folder)
    with open(os.path.join(folder, "demo.xml"), "w") as f:
        f.write(SKIN_OVERRIDE % url)
    listed = open(os.path.join(folder, "main.lst")).read()
    with open(os.path.join(folder, "main.lst"), "w") as f:
        f.write("demo.xml\n" + listed)


def find_window(pid, seconds):
    """The program's main window, by its process or else by its title."""
    end = time.time() + seconds
    while time.time() < end:
        for search in (["--pid", str(pid)], ["--name", "^Korvane Orvo$"]):
            out = subprocess.run(["xdotool", "search", "--onlyvisible"] + search,
                                 capture_output=True, text=True).stdout.split()
            if out:
                return out[0]
        time.sleep(0.2)
    return None


def screenshot(window, frames, path):
    """The main window into path (PNG): from the X server in a window, else the newest frame the
    headless program wrote into frames (kept as BMP when ImageMagick is missing)."""
    if window is not None:
        return subprocess.run(["/usr/bin/import", "-window", window, path],
                              capture_output=True).returncode == 0
    # The newest of the frames: "state-N.bmp" is written on entering a state, "frame.bmp" each second.
    written = [os.path.join(frames, name) for name in os.listdir(frames) if name.endswith(".bmp")] if frames else []
    if not written:
        return False
    frame = max(written, key=os.path.getmtime)
    if os.path.exists("/usr/bin/convert") and subprocess.run(
            ["/usr/bin/convert", frame, path], capture_output=True).returncode == 0:
        return True
    shutil.copyfile(frame, path[:-4] + ".bmp")
    return True


def logged_state(log_path):
    """The last state the program's debug log names ("State Downloading"), or None."""
    try:
        with open(log_path, errors="replace") as f:
            states = [line.split()[1] for line in f if line.startswith("State ") and len(line.split()) > 1]
        return states[-1] if states else None
    except OSError:
        return None


def observe_state(info, download, fetched):
    """The download's state as seen from outside: the metainfo request, the files on disk."""
    if not fetched:
        return "Initializing"
    root = os.path.join(download, info["name"])
    if not verify(info, root):
        return "Completed"
    for top, _, names in os.walk(download):
        if any(n.endswith(".partial") for n in names):
            return "Downloading"
    return "Checking" if os.path.isdir(root) else "Metainfo fetched"


def command_run(args):
    folder = os.path.abspath(args.folder)
    os.makedirs(folder, exist_ok=True)
    shots = os.path.abspath(args.shots or os.path.join(folder, "screenshots"))
    os.makedirs(shots, exist_ok=True)
    swarm = Swarm(os.path.join(folder, "swarm"), args.mib, args.up_limit)
    info = swarm.start()
    print("swarm: tracker 127.0.0.1:%d, seed 127.0.0.1:%d, metainfo %s (%d bytes in %d files)"
          % (info["tracker_port"], info["seed_port"], info["metainfo_url"], info["bytes"],
             len(info["files"])), flush=True)
    download = os.path.join(folder, "downloads")
    os.makedirs(download, exist_ok=True)
    env = dict(os.environ)
    window_mode = bool(env.get("DISPLAY"))
    debug_log = None
    frames = None
    if args.stand_in:
        argv = [sys.executable, os.path.abspath(__file__), "get", info["metainfo_url"], download]
    else:
        skin = os.path.join(folder, "skin")
        make_skin(args.skin, skin, info["metainfo_url"])
        temp = os.path.join(folder, "tmp")
        os.makedirs(temp, mode=0o700, exist_ok=True)
        env.update({"KORVANE_SKIN_DIR": skin, "KORVANE_UI": "script", "KORVANE_UI_ANSWERS": "exit=yes",
                    "TMPDIR": temp, "KORVANE_REGISTRY_DIR": os.path.join(folder, "registry"),
                    "KORVANE_SHELL_EXECUTE": "log"})
        if not window_mode:
            env["KORVANE_WM"] = "headless"
            # The headless program writes its main window's frame here once a second.
            frames = os.path.join(folder, "frames")
            os.makedirs(frames, exist_ok=True)
            env["KORVANE_SCREENSHOT_DIR"] = frames
        # -debug: the program logs its states to debug.log beside itself.
        argv = [args.program, "-SavePath", download + "/", "-Port", str(free_port()), "-debug"]
        debug_log = os.path.join(os.path.dirname(os.path.abspath(args.program)), "debug.log")
        if os.path.exists(debug_log):
            os.remove(debug_log)
    print("running: %s (%s)" % (" ".join(argv), "in a window" if window_mode else "headless"), flush=True)
    log = open(os.path.join(folder, "program.log"), "w")
    program = subprocess.Popen(argv, env=env, stdout=log, stderr=subprocess.STDOUT, cwd=folder)
    window = find_window(program.pid, 15) if window_mode and not args.stand_in else None
    state, started, ok, progress, mid_shot = None, time.time(), False, 0.0, False
    while time.time() - started < args.timeout_seconds:
        seen = observe_state(info, download, MetainfoHandler.fetched)
        now = seen if seen == "Completed" or not debug_log else (logged_state(debug_log) or seen)
        # What the seed has sent us (our Have messages are not sent to a seed, so its view of
        # our pieces stays at the start's).
        sent = swarm.handle.status().total_payload_upload
        progress = 1.0 if seen == "Completed" else min(1.0, max(progress, sent / float(info["bytes"])))
        if now != state:
            state = now
            if screenshot(window, frames, os.path.join(shots, "%02d-%s.png" % (len(os.listdir(shots)), state))):
                print("screenshot: %s" % state, flush=True)
        if state == "Downloading" and progress >= 0.3 and not mid_shot:
            # One more while it runs, with the figures, bars and graphs filled in.
            mid_shot = screenshot(window, frames, os.path.join(shots, "%02d-Downloading-midway.png" % len(os.listdir(shots))))
        print("state %-16s progress %5.1f%%" % (state, progress * 100), flush=True)
        if seen == "Completed":
            ok = True
            break
        if program.poll() is not None:
            print("the program ended early with exit code %d (see %s)" % (program.returncode, log.name))
            break
        time.sleep(1.0)
    if program.poll() is None:
        program.terminate()
        try:
            program.wait(10)
        except subprocess.TimeoutExpired:
            program.kill()
    swarm.stop()
    problems = verify(info, os.path.join(download, info["name"]))
    for p in problems:
        print("verify: " + p)
    if ok and not problems:
        print("verified: %d files, %d bytes, every SHA-1 equal to the payload's; screenshots in %s"
              % (len(info["files"]), info["bytes"], shots))
        return 0
    print("FAILED: the download did not complete and verify (logs in %s)" % folder)
    return 1


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("swarm")
    p.add_argument("folder")
    p.add_argument("--mib", type=int, default=8)
    p.add_argument("--up-limit", type=int, default=0)
    p = sub.add_parser("verify")
    p.add_argument("folder")
    p.add_argument("download")
    p = sub.add_parser("get")
    p.add_argument("url")
    p.add_argument("download")
    p.add_argument("--timeout-seconds", type=float, default=120)
    p = sub.add_parser("run")
    p.add_argument("folder")
    p.add_argument("--program")
    p.add_argument("--stand-in", action="store_true")
    p.add_argument("--skin", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "skins", "default"))
    p.add_argument("--mib", type=int, default=8)
    p.add_argument("--shots")
    # Slow enough to watch the progress.
    p.add_argument("--up-limit", type=int, default=2 << 20)
    p.add_argument("--timeout-seconds", type=float, default=300)
    args = parser.parse_args()
    if args.command == "run" and not args.program and not args.stand_in:
        parser.error("run needs --program or --stand-in")
    return {"swarm": command_swarm, "verify": command_verify, "get": command_get, "run": command_run}[args.command](args)


if __name__ == "__main__":
    sys.exit(main())
