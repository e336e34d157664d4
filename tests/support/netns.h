// Network namespaces for tests that need hosts of their own. A network namespace belongs to a
// thread: NetnsThread runs its body on a new thread moved into a fresh namespace (loopback up),
// where every socket it opens and every command it starts (RunCommand forks from it) lives.
// NamedNetns makes a further namespace for a router or a gateway, reached with
// "ip netns exec NAME ..." and removed at the end. Both report why when the kernel refuses.
#pragma once
#include <functional>
#include <string>

// Moves the calling thread into a fresh network namespace with loopback up; extraRange (like
// "10.77.0.1/16"), when given, is put on lo too, so every address in it is a local host of its own.
// false with the reason when the kernel refuses.
bool NetnsEnter(const char *extraRange, std::string *why);

// Runs body in a fresh network namespace on a thread of its own and waits for it. false with the
// reason (body not run) when the namespace cannot be made.
bool NetnsThread(const std::function<void()> &body, std::string *why);

struct NamedNetns {
  explicit NamedNetns(const std::string &prefix);  // the name gets the process id appended
  ~NamedNetns();
  // "ip netns exec NAME sh -c 'command'" with its output; status 0 on success.
  std::string Exec(const std::string &command, int *status = nullptr) const;
  std::string Name;
  bool Made = false;
};

// Runs a command (through sh) and reports a failure with its output; true when it succeeded.
bool Shell(const std::string &command, std::string *output = nullptr);
