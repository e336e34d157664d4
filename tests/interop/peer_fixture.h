// Real peers for interop tests: a child process started in a folder of its own, waited for until
// it is ready, stopped with its process group, its logs kept (and printed) when the test failed;
// a peer never outlives the test binary, however that ends. NginxPeer
// runs nginx on a free 127.0.0.1 port with a configuration generated for the test.
#pragma once
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

// A free TCP port on 127.0.0.1 (bound once and released; the caller binds it again at once).
int Peer_FreePort();
// 1 when something accepts TCP connections on 127.0.0.1:port within the time.
bool Peer_WaitForPort(int port, int timeoutMs);
// Waits until the tracker at announce answers an announce of the hash (40 hex digits) without a
// failure: opentracker reads its whitelist again a moment after SIGHUP. The announce is a
// "stopped" event, which adds no peer.
bool Peer_WaitForTrackerToKnow(const std::string &announce, const std::string &hashHex, int timeoutMs);
// 1 when the program is on PATH (or is an executable path).
bool Peer_HaveProgram(const std::string &program);

struct PeerProcess {
  PeerProcess();
  ~PeerProcess();  // stops the process; keeps the folder when the test failed
  // Starts argv[0] with argv in Folder, stdout and stderr into Folder/NAME.log. ready is polled
  // every 20 ms until it returns true (1) or timeoutMs pass (0: the process is stopped again).
  bool Start(const std::string &name, const std::vector<std::string> &argv, const std::function<bool()> &ready,
             int timeoutMs);
  // SIGTERM to its group, SIGKILL to what is left after two seconds; waits for the child.
  void Stop();
  // Waits up to timeoutMs for the process to end by itself: true with its exit code (-1 when a
  // signal ended it), false while it still runs.
  bool Wait(int timeoutMs, int *exitCode = nullptr);
  std::string ReadLog() const;
  std::string Folder;  // created by the constructor, removed by the destructor unless kept
  std::string LogPath;
  std::string OutPath;  // when set before Start, stdout goes here apart from the log
  pid_t Pid = -1;
};

struct NginxPeer {
  // Serves Root on a free port; extraServer is placed inside the server block.
  bool Start(const std::string &root, const std::string &extraServer);
  std::string Url(const std::string &path) const;
  std::string AccessLog() const;
  PeerProcess Process;
  int Port = 0;
};
