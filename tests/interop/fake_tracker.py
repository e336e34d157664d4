"""A broken HTTP tracker for the swarm tests.

  fake_tracker.py failure|timeout|garbage IP PORT

failure answers every announce with a bencoded failure reason, timeout accepts the connection
and never answers, garbage answers 200 with bytes that are not bencoding. Each announce prints
"ANNOUNCE <time> <path>" on stdout.
"""
import http.server
import sys
import threading
import time

REASON = b"torrent not registered here"


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        print("ANNOUNCE %.3f %s" % (time.monotonic(), self.path), flush=True)
        mode = self.server.mode
        if mode == "timeout":
            self.server.stalled.wait()
            return
        if mode == "failure":
            body = b"d14:failure reason%d:%se" % (len(REASON), REASON)
        else:
            body = b"<html>\x00\xffd8:intervali-5e5:peers"
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def main():
    mode, ip, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    server = http.server.ThreadingHTTPServer((ip, port), Handler)
    server.daemon_threads = True
    server.mode = mode
    server.stalled = threading.Event()
    print("LISTENING", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
