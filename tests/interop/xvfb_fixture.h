// A private X server for the desktop tests: Xvfb on a display number that is free at run time
// (never a fixed one another run could take), without TCP, and the tools that drive and read it
// as a person's desktop would: xdotool for keys and clicks, xprop for window properties,
// ImageMagick for screenshots. No window manager runs on it unless a test starts one.
#pragma once
#include <string>
#include <vector>

#include "tests/interop/peer_fixture.h"

// True when the X server that holds display :number is the process pid (its lock file names
// it). Two runs can pick one free number at once; the loser's readiness probe would otherwise
// reach the winner's server and drive another test's windows.
bool Xvfb_OwnsDisplay(pid_t pid, int number);

struct VirtualScreen {
  // Starts Xvfb; false when no display number could be taken within a few tries.
  bool Start();
  // Starts openbox on the display and waits until it manages the screen.
  bool StartWindowManager();
  // Runs a shell command against this display; its standard output and error.
  std::string Run(const std::string &command, int *status = nullptr) const;
  // The first window an xdotool search finds (e.g. "--class PromptBox"), waited for up to the
  // time; empty when none shows.
  std::string WaitForWindow(const std::string &search, int timeoutMs) const;
  // The program's main window: by its process, by its title, else the visible top-level window
  // of the main dialog's size.
  std::string Window(pid_t pid) const;
  // True once the window holds the keyboard focus (within the time).
  bool WaitForFocus(const std::string &window, int timeoutMs) const;
  // xdotool key names, e.g. "Return" or "shift+Tab"; sent to the focused window.
  void Keys(const std::string &keys) const;
  // Types the text, a key every delay milliseconds.
  void Type(const std::string &text, int delayMs = 20) const;
  // A click at a point of the window.
  void Click(const std::string &window, int x, int y) const;
  bool Shot(const std::string &window, const std::string &path) const;
  // One property as xprop prints it ("NAME(TYPE) = value").
  std::string Property(const std::string &window, const std::string &name) const;
  // A window manager's close request (WM_DELETE_WINDOW) to the window.
  bool SendCloseRequest(const std::string &window) const;
  // The top-level windows in stacking order, bottom first: the window manager's list where one
  // runs, else the root's children.
  std::vector<std::string> Stacking() const;
  // The window's place on the screen.
  bool Geometry(const std::string &window, int *x, int *y, int *width, int *height) const;
  PeerProcess Process;
  PeerProcess WindowManager;
  std::string Display;
};
