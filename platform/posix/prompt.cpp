// Prompts: scripted answers (looked up by the prompt's key), the headless default, and on a
// display the boxes of our own (x11/x11prompt.cpp) and the desktop's file chooser. The chooser
// (zenity, else kdialog) is started by an argument vector with posix_spawn, never a shell; its
// standard output carries the chosen path, its exit status a cancel. While it is up, the
// windows of this process take no input and those of the calling thread keep painting.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/latin1.h"
#include "platform/nativewindow.h"
#include "platform/posix/spawn.h"
#include "platform/prompt_answers.h"
#include "platform/prompt_backend.h"

namespace {

constexpr int kChooserPollMs = 50;
constexpr size_t kChooserOutputLimit = 8192;
constexpr int kChooserCancelled = 1;

std::atomic<const PlatformPromptPainter *> gPainter{nullptr};
std::atomic<void *> gOwner{nullptr};
std::atomic<bool> gEnded{false};

bool ScriptMode() {
  const char *mode = getenv("KORVANE_UI");
  return mode && strcmp(mode, "script") == 0;
}

bool ScriptedAnswer(const char *key, char *value, size_t size) { return PlatformPrompt_ScriptedAnswer(key, value, size); }

// A person may be there: a display is named and the headless backend is not asked for.
bool DisplayWanted() { return PlatformDisplay_WantedName() != nullptr; }

bool DisplayOpens() {
  const char *name = PlatformDisplay_WantedName();
  if (name == nullptr) return false;
  PlatformDisplay *display = nullptr;
  if (!PlatformDisplay_OpenX11(&display, name)) return false;
  PlatformDisplay_Close(&display);
  return true;
}

void WriteLine(const char *format, const char *a, const char *b, const char *c) {
  char line[8192];
  int length = snprintf(line, sizeof(line), format, a, b, c);
  if (length > 0) {
    if (length > static_cast<int>(sizeof(line)) - 1) length = sizeof(line) - 1;
    ssize_t ignored = write(2, line, static_cast<size_t>(length));
    (void)ignored;
  }
}

void Note(const char *title, const char *what, const char *path) {
  WriteLine("[%s] %s: %s\n", title ? title : "", what, path);
}

// The program's path on PATH; empty when it is not there.
std::string FindProgram(const char *name) {
  const char *path = getenv("PATH");
  std::string list = path != nullptr ? path : "";
  for (size_t start = 0; start <= list.size();) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    std::string folder = list.substr(start, end - start);
    start = end + 1;
    if (folder.empty() || folder[0] != '/') continue;
    std::string candidate = folder + "/" + name;
    struct stat status;
    if (stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) && access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return "";
}

// The chooser's arguments for the kind of dialog.
std::vector<std::string> ChooserArguments(const std::string &program, int kind, const char *title, const char *start,
                                          void *owner) {
  std::string titleText = Platform_Utf8FromLatin1(title);
  uintptr_t ownerId = reinterpret_cast<uintptr_t>(owner);
  bool absolute = start != nullptr && start[0] == '/';
  std::vector<std::string> argv;
  if (program.size() >= 7 && program.compare(program.size() - 7, 7, "kdialog") == 0) {
    argv = {program, "--title", titleText};
    if (ownerId != 0 && ownerId <= 0xFFFFFFFFu) argv.insert(argv.end(), {"--attach", std::to_string(ownerId)});
    argv.push_back(kind == kPromptPathFolder ? "--getexistingdirectory" : "--getsavefilename");
    // The start is never taken for an option: only an absolute path is passed.
    if (absolute) argv.push_back(start);
    return argv;
  }
  argv = {program, "--file-selection", "--modal", "--title=" + titleText};
  argv.push_back(kind == kPromptPathFolder ? "--directory" : "--save");
  if (ownerId != 0 && ownerId <= 0xFFFFFFFFu) argv.push_back("--attach=" + std::to_string(ownerId));
  if (absolute) argv.push_back(std::string("--filename=") + start);
  return argv;
}

// Runs the desktop's chooser. 1 with the path, 0 when the user cancelled, -1 when no chooser
// is installed or it could not run (the caller shows a box of its own instead).
int RunChooser(int kind, const char *title, const char *start, void *owner, char *chosen, int size) {
  std::string program = FindProgram("zenity");
  if (program.empty()) program = FindProgram("kdialog");
  if (program.empty()) return -1;
  std::vector<std::string> arguments = ChooserArguments(program, kind, title, start, owner);
  std::vector<char *> argv;
  for (std::string &argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return -1;
  // Never blocks: a helper the chooser leaves behind may hold the pipe open after it ended.
  fcntl(out[0], F_SETFL, O_NONBLOCK);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // Toolkit warnings are not ours to show.
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  // The chooser must end on the SIGTERM a stop sends it.
  int spawned = PlatformPosix_Spawn(&child, argv[0], 0, &actions, argv.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    WriteLine("Unable to start %s (%s)%s\n", argv[0], strerror(spawned), "");
    return -1;
  }

  PlatformDisplay_BeginModal();
  std::string output;
  bool open = true, stopped = false;
  int status = 0;
  for (;;) {
    if (open) {
      struct pollfd ready = {out[0], POLLIN, 0};
      if (poll(&ready, 1, kChooserPollMs) > 0) {
        char buffer[512];
        ssize_t got = read(out[0], buffer, sizeof(buffer));
        if (got > 0 && output.size() < kChooserOutputLimit) output.append(buffer, static_cast<size_t>(got));
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) open = false;
      }
    } else {
      usleep(kChooserPollMs * 1000);
    }
    PlatformDisplay_PumpModal();
    if (gEnded.load() && !stopped) {
      kill(child, SIGTERM);
      stopped = true;
    }
    pid_t ended = waitpid(child, &status, WNOHANG);
    if (ended == child && !open) break;
    if (ended == child) {
      // Whatever it wrote before it ended is in the pipe now.
      char buffer[512];
      ssize_t got;
      while ((got = read(out[0], buffer, sizeof(buffer))) > 0 && output.size() < kChooserOutputLimit) {
        output.append(buffer, static_cast<size_t>(got));
      }
      break;
    }
    if (ended < 0 && errno != EINTR) break;
  }
  PlatformDisplay_EndModal();
  close(out[0]);

  if (stopped) return 0;
  if (!WIFEXITED(status)) return -1;
  if (WEXITSTATUS(status) == kChooserCancelled) return 0;
  if (WEXITSTATUS(status) != 0) return -1;
  size_t line = output.find('\n');
  if (line != std::string::npos) output.resize(line);
  if (output.empty()) return 0;
  return PlatformPrompt_CopyPath(chosen, size, output.c_str()) ? 1 : 0;
}

// A dialog on the display: the desktop's chooser, else a box of our own. 1 chosen, 0 cancelled,
// -1 when nothing could be shown.
int AskOnDisplay(int kind, const char *title, const char *start, char *chosen, int size) {
  void *owner = gOwner.load();
  int asked = RunChooser(kind, title, start, owner, chosen, size);
  if (asked >= 0) return asked;
  int accepted = 0;
  const char *caption = kind == kPromptPathFolder ? "Browse For Folder" : (title && title[0] ? title : "Save As");
  const char *text = kind == kPromptPathFolder ? title : "File name:";
  if (!PlatformX11_PathBox(owner, caption, text, start ? start : "", kind, chosen, size, &accepted)) return -1;
  return accepted;
}

// The path a dialog ends with: a scripted answer, a choice on the display, else the fallback;
// null when it was cancelled.
const char *DialogChoice(int kind, const char *title, const char *key, const char *fallback, char *answer,
                         size_t size) {
  if (ScriptedAnswer(key, answer, size)) {
    if (strcmp(answer, "cancel") == 0) {
      Note(title, key, "cancel");
      return nullptr;
    }
    return answer;
  }
  if (gEnded.load()) {
    Note(title, key, "cancel (the program is ending)");
    return nullptr;
  }
  if (!ScriptMode() && DisplayWanted()) {
    int asked = AskOnDisplay(kind, title, fallback, answer, static_cast<int>(size));
    if (asked == 0) {
      Note(title, key, "cancel");
      return nullptr;
    }
    if (asked > 0) return answer;
  }
  return fallback ? fallback : "";
}

}  // namespace

const PlatformPromptPainter *Prompt_GetPainter() { return gPainter.load(); }

void *Prompt_GetOwner() { return gOwner.load(); }

void Platform_SetPromptPainter(const PlatformPromptPainter *painter) { gPainter.store(painter); }

void Platform_SetPromptOwner(void *window) { gOwner.store(window); }

void Platform_EndPrompts() { gEnded.store(true); }

int Prompt_Ended() { return gEnded.load() ? 1 : 0; }

int Platform_MessageBoxFor(void *owner, const char *key, const char *text, const char *title, unsigned flags) {
  PromptButtons buttons = Prompt_ButtonsOf(flags);
  int result = buttons.Results[buttons.Default];
  char answer[64];
  if (ScriptedAnswer(key, answer, sizeof(answer))) {
    result = PlatformPrompt_ResultOf(answer, result);
  } else if (gEnded.load()) {
    result = Prompt_EscapeResult(buttons);
  } else if (!ScriptMode() && DisplayWanted()) {
    int shown = 0;
    if (PlatformX11_MessageBox(owner != nullptr ? owner : gOwner.load(), text, title, flags, &shown)) result = shown;
  }
  // The notice itself always reaches stderr: it is the only trace a headless run keeps.
  WriteLine("[%s] %s%s\n", title ? title : "", text ? text : "", "");
  return result;
}

// Callers that would ask the same question again need to know that an answer can change, else a
// run nobody answers repeats it without end. A scripted run never shows a prompt on the display:
// only its answers count there.
int Platform_CanPromptUser(const char *key) {
  return PlatformPrompt_IsScripted(key) || (!ScriptMode() && DisplayOpens()) ? 1 : 0;
}

int Platform_SaveFileDialog(const char *title, const char *proposedPath, char *chosen, int size) {
  if (chosen == nullptr || size < 1) return 0;
  chosen[0] = 0;
  char answer[4096];
  const char *path = DialogChoice(kPromptPathFile, title, "save-file", proposedPath, answer, sizeof(answer));
  if (path == nullptr) return 0;
  if (path[0] == 0 || path[strlen(path) - 1] == '/') {
    Note(title, "save-file", "no file name");
    return 0;
  }
  Note(title, "save-file", path);
  return PlatformPrompt_CopyPath(chosen, size, path) ? 1 : 0;
}

int Platform_FolderDialog(const char *title, const char *startFolder, char *chosen, int size) {
  if (chosen == nullptr || size < 1) return 0;
  chosen[0] = 0;
  char answer[4096];
  const char *path = DialogChoice(kPromptPathFolder, title, "select-folder", startFolder, answer, sizeof(answer));
  if (path == nullptr) return 0;
  struct stat status;
  if (path[0] == 0 || stat(path, &status) != 0 || !S_ISDIR(status.st_mode)) {
    Note(title, path[0] ? "select-folder: not a folder" : "select-folder: nothing chosen", path);
    return 0;
  }
  Note(title, "select-folder", path);
  return PlatformPrompt_CopyPath(chosen, size, path) ? 1 : 0;
}
