// Starting and stopping real peers for the interop tests.
#include "tests/interop/peer_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "tests/support/support.h"

int Peer_FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
    close(fd);
    return 0;
  }
  socklen_t length = sizeof(address);
  getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

bool Peer_WaitForPort(int port, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool up = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
    close(fd);
    if (up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool Peer_WaitForTrackerToKnow(const std::string &announce, const std::string &hashHex, int timeoutMs) {
  std::string hash;
  for (size_t at = 0; at + 1 < hashHex.size(); at += 2) hash += "%" + hashHex.substr(at, 2);
  std::string command = "curl -s --max-time 5 '" + announce + "?info_hash=" + hash +
                        "&peer_id=-TS0001-000000000000&port=9&uploaded=0&downloaded=0&left=0&event=stopped&compact=1'";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  do {
    int status = -1;
    std::string reply = RunCommand(command, &status);
    if (status == 0 && reply.rfind("d", 0) == 0 && reply.find("failure reason") == std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

bool Peer_HaveProgram(const std::string &program) {
  if (program.find('/') != std::string::npos) return access(program.c_str(), X_OK) == 0;
  const char *path = getenv("PATH");
  std::stringstream folders(path ? path : "/usr/bin:/bin");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    if (access((folder + "/" + program).c_str(), X_OK) == 0) return true;
  }
  for (const char *extra : {"/usr/sbin/", "/sbin/"}) {
    if (access((std::string(extra) + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// ---- the reaper ------------------------------------------------------------------------------
// A test binary that dies (an abort, or an exception through code built without unwinding) runs
// no destructor, and its peers would outlive it. Every peer leads a process group of its own, and
// a reaper process, forked once, holds the groups still running and kills them all once the test
// binary has ended (the end of its pipe). A parent-death signal would not do: it follows the
// thread that forked, and tests start peers from threads of their own.
namespace {

constexpr int kReaperGroups = 1024;
std::mutex gReaperLock;
int gReaperPipe = -1;

// Runs in the forked child of a threaded process: only async-signal-safe calls.
[[noreturn]] void RunReaper(int pipe) {
  // Nothing of the test's may stay open here: not its sockets, nor the output ctest waits on.
  if (pipe != 3) dup2(pipe, 3);
  pipe = 3;
  int null = open("/dev/null", O_RDWR);
  for (int fd = 0; fd < 3 && null >= 0; fd++) dup2(null, fd);
  close_range(4, ~0U, 0);
  pid_t groups[kReaperGroups];
  int count = 0;
  int32_t word = 0;
  while (read(pipe, &word, sizeof(word)) == static_cast<ssize_t>(sizeof(word))) {
    if (word > 0 && count < kReaperGroups) groups[count++] = word;
    for (int i = 0; word < 0 && i < count; i++) {
      if (groups[i] == -word) groups[i--] = groups[--count];
    }
  }
  for (int i = 0; i < count; i++) kill(-groups[i], SIGKILL);
  _exit(0);
}

// group > 0 registers a group, < 0 forgets it.
void Reaper_Tell(int32_t group) {
  std::lock_guard<std::mutex> hold(gReaperLock);
  if (gReaperPipe < 0) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return;
    pid_t reaper = fork();
    if (reaper == 0) {
      close(ends[1]);
      RunReaper(ends[0]);
    }
    close(ends[0]);
    if (reaper < 0) {
      close(ends[1]);
      return;
    }
    gReaperPipe = ends[1];
  }
  if (write(gReaperPipe, &group, sizeof(group)) != static_cast<ssize_t>(sizeof(group))) return;
}

// The leader's exit, seen without reaping it: while it is not reaped its number names no other
// process, so the rest of its group can still be killed by that number.
bool LeaderEnded(pid_t pid, int *status) {
  siginfo_t info = {};
  if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != pid) return false;
  *status = info.si_code == CLD_EXITED ? info.si_status : -1;
  return true;
}

// Ends what is left of the group of an ended leader, then reaps the leader.
void ReapGroup(pid_t pid) {
  kill(-pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  Reaper_Tell(-pid);
}

}  // namespace

PeerProcess::PeerProcess() {
  char pattern[] = "/tmp/orvo-peer-XXXXXX";
  const char *made = mkdtemp(pattern);
  Folder = made ? made : "/tmp";
}

PeerProcess::~PeerProcess() {
  Stop();
  bool failed = testing::Test::HasFailure();
  if (failed) {
    fprintf(stderr, "peer logs kept in %s\n%s\n", Folder.c_str(), ReadLog().c_str());
  } else if (Folder != "/tmp") {
    std::error_code ignored;
    std::filesystem::remove_all(Folder, ignored);
  }
}

bool PeerProcess::Start(const std::string &name, const std::vector<std::string> &argv,
                        const std::function<bool()> &ready, int timeoutMs) {
  LogPath = Folder + "/" + name + ".log";
  pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    setpgid(0, 0);
    int log = open(LogPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (log >= 0) {
      dup2(log, 1);
      dup2(log, 2);
    }
    int out = OutPath.empty() ? -1 : open(OutPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (out >= 0) dup2(out, 1);
    if (chdir(Folder.c_str()) != 0) _exit(127);
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  // Set on both sides, so the group exists before either goes on.
  setpgid(child, child);
  Pid = child;
  Reaper_Tell(child);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    int status = 0;
    if (LeaderEnded(Pid, &status)) {
      ReapGroup(Pid);
      Pid = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Stop();
  return false;
}

void PeerProcess::Stop() {
  if (Pid <= 0) return;
  kill(-Pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 100 && !LeaderEnded(Pid, &status); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ReapGroup(Pid);
  Pid = -1;
}

bool PeerProcess::Wait(int timeoutMs, int *exitCode) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (Pid <= 0) return false;
    int status = 0;
    if (LeaderEnded(Pid, &status)) {
      ReapGroup(Pid);
      Pid = -1;
      if (exitCode) *exitCode = status;
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string PeerProcess::ReadLog() const {
  std::ifstream in(LogPath);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool NginxPeer::Start(const std::string &root, const std::string &extraServer) {
  Port = Peer_FreePort();
  const std::string &dir = Process.Folder;
  std::filesystem::create_directories(dir + "/temp");
  std::ofstream config(dir + "/nginx.conf");
  // Workers must be able to read the test's folders, which only their owner can enter.
  if (geteuid() == 0) config << "user root;\n";
  config << "worker_processes 1;\n"
         << "daemon off;\n"
         << "pid " << dir << "/nginx.pid;\n"
         << "error_log " << dir << "/error.log info;\n"
         << "events { worker_connections 256; }\n"
         << "http {\n"
         << "  access_log " << dir << "/access.log;\n"
         << "  client_body_temp_path " << dir << "/temp/body;\n"
         << "  proxy_temp_path " << dir << "/temp/proxy;\n"
         << "  fastcgi_temp_path " << dir << "/temp/fastcgi;\n"
         << "  uwsgi_temp_path " << dir << "/temp/uwsgi;\n"
         << "  scgi_temp_path " << dir << "/temp/scgi;\n"
         << "  default_type application/octet-stream;\n"
         << "  sendfile on;\n"
         << "  keepalive_timeout 30;\n"
         << "  server {\n"
         << "    listen 127.0.0.1:" << Port << ";\n"
         << "    root " << root << ";\n"
         << extraServer << "\n"
         << "  }\n"
         << "}\n";
  config.close();
  std::string nginx = Peer_HaveProgram("/usr/sbin/nginx") ? "/usr/sbin/nginx" : "nginx";
  int port = Port;
  return Process.Start("nginx", {nginx, "-c", dir + "/nginx.conf", "-p", dir}, [port] { return Peer_WaitForPort(port, 50); },
                       10000);
}

std::string NginxPeer::Url(const std::string &path) const {
  return "http://127.0.0.1:" + std::to_string(Port) + path;
}

std::string NginxPeer::AccessLog() const {
  std::ifstream in(Process.Folder + "/access.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}
