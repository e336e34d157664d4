// The private X server of the desktop tests and the tools around it.
#include "tests/interop/xvfb_fixture.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/support.h"

#if __has_include(<X11/Xlib.h>)
#include <X11/Xlib.h>
// Runs a private Xvfb and drives it through shell commands: the calls put the server's display
// name in front of a tool's command line and turn its text output into ids, numbers or a yes or
// no. Start must succeed first, because it chooses the Display that the other methods use. Waiting
// is done by polling a condition up to a time limit. Window ids travel as decimal strings, the
// form xdotool prints, so an id from one method can be passed to or compared with another.
#define ORVO_TEST_X11 1
#endif

namespace {

constexpr int kTries = 20;
constexpr int kStartMs = 10000;
constexpr int kStepMs = 100;

// Tries the condition about every 100 ms, and once more after the deadline, so it runs at least
// once even with a timeout of 0 and a change during the last sleep still counts.
bool Until(const std::function<bool()> &condition, int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(kStepMs));
  }
  return condition();
}

std::string FirstLine(const std::string &text) {
  size_t end = text.find('\n');
  return end == std::string::npos ? text : text.substr(0, end);
}

}  // namespace

bool Xvfb_OwnsDisplay(pid_t pid, int number) {
  std::ifstream lock("/tmp/.X" + std::to_string(number) + "-lock");
  long holder = 0;
  // Extraction skips the blanks that pad the number in the lock file, and fails when the file is
  // missing or holds no number. The pid check rejects a process that was not started.
  return pid > 0 && (lock >> holder) && holder == pid;
}

bool VirtualScreen::Start() {
  namespace fs = std::filesystem;
  // Runs with different process ids mostly begin at different numbers: pid 1234 gives 90 + 234 =
  // 324.
  int number = 90 + getpid() % 500;
  // Only real start attempts count towards kTries; a number already in use is passed over by the
  // continue without using one up.
  for (int tried = 0; tried < kTries; number++) {
    std::string n = std::to_string(number);
    if (fs::exists("/tmp/.X11-unix/X" + n) || fs::exists("/tmp/.X" + n + "-lock")) continue;
    tried++;
    Display = ":" + n;
    std::string display = Display;
    // The lambda holds its own copies of the number and name. Owning the lock file is not enough:
    // the server is ready only once a client gets an answer from it.
    auto ready = [this, display, number] {
      if (!Xvfb_OwnsDisplay(Process.Pid, number)) return false;
      int status = 1;
      RunCommand("DISPLAY=" + display + " /usr/bin/xdotool getdisplaygeometry >/dev/null 2>&1", &status);
      return status == 0;
    };
    // Another run may take the number between the look and the start: the next one is tried.
    if (Process.Start("xvfb", {"/usr/bin/Xvfb", Display, "-screen", "0", "1024x768x24", "-nolisten", "tcp"}, ready,
                      kStartMs)) {
      return true;
    }
  }
  return false;
}

bool VirtualScreen::StartWindowManager() {
  auto managed = [this] {
    // xprop prints "window id" only when the root property names a window, which a running window
    // manager sets.
    return Run("/usr/bin/xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") != std::string::npos;
  };
  // The arguments are a list and not a shell line, so env is what sets DISPLAY for openbox.
  return WindowManager.Start("openbox", {"/usr/bin/env", "DISPLAY=" + Display, "/usr/bin/openbox", "--sm-disable"},
                             managed, kStartMs);
}

std::string VirtualScreen::Run(const std::string &command, int *status) const {
  return RunCommand("DISPLAY=" + Display + " " + command + " 2>&1", status);
}

std::string VirtualScreen::WaitForWindow(const std::string &search, int timeoutMs) const {
  std::string id;
  Until(
      [&] {
        // Error output is dropped here, unlike in Run, so that an xdotool message can't be taken
        // for a window id.
        id = FirstLine(RunCommand("DISPLAY=" + Display + " /usr/bin/xdotool search " + search + " 2>/dev/null"));
        return !id.empty();
      },
      timeoutMs);
  return id;
}

std::string VirtualScreen::Window(pid_t pid) const {
  std::string id;
  std::string x = "DISPLAY=" + Display + " /usr/bin/xdotool ";
  Until(
      [&] {
        id = FirstLine(RunCommand(x + "search --onlyvisible --pid " + std::to_string(pid) + " 2>/dev/null"));
        // Each fallback runs only while the one before it found nothing, and the whole chain is
        // repeated at every poll until an id turns up or 20 seconds pass.
        if (id.empty()) id = FirstLine(RunCommand(x + "search --onlyvisible --name 'Korvane Orvo' 2>/dev/null"));
        if (id.empty()) {
          std::stringstream all(RunCommand(x + "search --onlyvisible --maxdepth 1 --name '' 2>/dev/null"));
          for (std::string candidate; std::getline(all, candidate);) {
            if (RunCommand(x + "getwindowgeometry " + candidate).find("480x344") != std::string::npos) {
              id = candidate;
              break;
            }
          }
        }
        return !id.empty();
      },
      20000);
  return id;
}

bool VirtualScreen::WaitForFocus(const std::string &window, int timeoutMs) const {
  // Compared as text, so the window must be given in decimal, as xdotool prints it.
  return Until([&] { return FirstLine(Run("/usr/bin/xdotool getwindowfocus")) == window; }, timeoutMs);
}

void VirtualScreen::Keys(const std::string &keys) const { Run("/usr/bin/xdotool key --delay 30 " + keys); }

void VirtualScreen::Type(const std::string &text, int delayMs) const {
  // Single quotes stop the shell from splitting or expanding the text, which therefore must not
  // contain one itself.
  Run("/usr/bin/xdotool type --delay " + std::to_string(delayMs) + " '" + text + "'");
}

void VirtualScreen::Click(const std::string &window, int x, int y) const {
  // With --window the point counts from the window's top left corner, not the screen's.
  Run("/usr/bin/xdotool mousemove --window " + window + " " + std::to_string(x) + " " + std::to_string(y) +
      " click 1");
}

bool VirtualScreen::Shot(const std::string &window, const std::string &path) const {
  int status = 1;
  Run("/usr/bin/import -window " + window + " '" + path + "'", &status);
  return status == 0;
}

std::string VirtualScreen::Property(const std::string &window, const std::string &name) const {
  return Run("/usr/bin/xprop -id " + window + " " + name);
}

bool VirtualScreen::Geometry(const std::string &window, int *x, int *y, int *width, int *height) const {
  std::stringstream shell(Run("/usr/bin/xdotool getwindowgeometry --shell " + window));
  int found = 0;
  for (std::string line; std::getline(shell, line);) {
    size_t equal = line.find('=');
    if (equal == std::string::npos) continue;
    std::string key = line.substr(0, equal);
    // For "WIDTH=480" the key is "WIDTH" and atoi starts just after the equal sign, giving 480.
    int value = atoi(line.c_str() + equal + 1);
    if (key == "X") *x = value, found++;
    if (key == "Y") *y = value, found++;
    if (key == "WIDTH") *width = value, found++;
    if (key == "HEIGHT") *height = value, found++;
  }
  // Other keys in the output are ignored. On false, some of the four results may already have been
  // written.
  return found == 4;
}

bool VirtualScreen::SendCloseRequest(const std::string &window) const {
#ifdef ORVO_TEST_X11
  ::Display *x = XOpenDisplay(Display.c_str());
  if (x == nullptr) return false;
  XEvent close = {};
  close.xclient.type = ClientMessage;
  close.xclient.window = static_cast<::Window>(std::stoul(window));
  close.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
  // Format 32 makes the receiver read the data as longs, where the protocol expects the atom
  // first.
  close.xclient.format = 32;
  close.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
  close.xclient.data.l[1] = CurrentTime;
  // An empty event mask sends the event to the client that created the window.
  Status sent = XSendEvent(x, close.xclient.window, False, NoEventMask, &close);
  // Closing the connection also flushes the queued event. A true result means it was sent, not
  // that the window closed.
  XCloseDisplay(x);
  return sent != 0;
#else
  (void)window;
  return false;
#endif
}

std::vector<std::string> VirtualScreen::Stacking() const {
  std::vector<std::string> managed;
  std::string list = Run("/usr/bin/xprop -root _NET_CLIENT_LIST_STACKING");
  // Parsing stops at the comma after each id, and the search resumes past the "0x" just read:
  // "0x1400003" becomes "20971523".
  for (size_t at = list.find("0x"); at != std::string::npos; at = list.find("0x", at + 2)) {
    managed.push_back(std::to_string(std::stoul(list.substr(at), nullptr, 16)));
  }
  if (!managed.empty()) return managed;
  // xwininfo lists the root's children top first, each line starting with its id in hex.
  std::stringstream tree(Run("/usr/bin/xwininfo -root -children"));
  std::vector<std::string> order;
  for (std::string line; std::getline(tree, line);) {
    size_t at = line.find("0x");
    // Only lines that begin with an id are children; the heading lines have words before theirs.
    if (at == std::string::npos || line.find_first_not_of(' ') != at) continue;
    // Inserting at the front turns top first into bottom first, the order of the window manager's
    // list.
    order.insert(order.begin(), std::to_string(std::stoul(line.substr(at), nullptr, 16)));
  }
  return order;
}
