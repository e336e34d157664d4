// Windows only: the system's own semantics under the file objects and the instance guard. Share
// modes hold between processes: a second open whose access or sharing conflicts fails with the
// runtime's number for a sharing violation, EACCES (13), in this process and in another; a rename
// never replaces an existing name (183); the guard "NAME-EXCLUSIVE" is a named mutex that another
// process cannot take while this one holds it, and that is free again once its holder has ended.
#include "platform/file.h"
#include "platform/process.h"
#include "platform/prompt.h"
#include "platform/shell.h"
#include "platform/winsys.h"
#include "runtime/file.h"
#include "runtime/thread.h"
#include "runtime/winsys.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/support.h"

namespace {

// The access and share bits of one open: read, write; others may read, others may write.
struct Open {
  bool Read, Write, ShareRead, ShareWrite;
  uint32_t Access() const { return (Read ? kPlatformFileRead : 0) | (Write ? kPlatformFileWrite : 0); }
  uint32_t Share() const { return (ShareRead ? kPlatformShareRead : 0) | (ShareWrite ? kPlatformShareWrite : 0); }
};

// The system's rule: each handle must allow what the other does.
bool Compatible(const Open &first, const Open &second) {
  return (!second.Read || first.ShareRead) && (!second.Write || first.ShareWrite) && (!first.Read || second.ShareRead) &&
         (!first.Write || second.ShareWrite);
}

int TryOpen(const std::string &path, const Open &open, int *error) {
  int handle = -1;
  if (!PlatformFile_Open(path.c_str(), open.Access(), open.Share(), 0, &handle, error)) return 0;
  PlatformFile_Close(handle, error);
  return 1;
}

// In a process of its own: 0 when opening the file is refused as a sharing violation.
int RefusedElsewhere(const std::string &path) {
  int handle = -1, error = 0;
  int opened =
      PlatformFile_Open(path.c_str(), kPlatformFileRead, kPlatformShareRead | kPlatformShareWrite, 0, &handle, &error);
  return !opened && error == kPlatformErrorSharing ? 0 : 1;
}

}  // namespace

TEST(PlatformWindows, ShareModesBetweenHandlesAndProcesses) {
  TempFolder folder;
  std::string path = folder.File("shared.bin");
  std::ofstream(path, std::ios::binary) << "data";
  // Every first open against every second one, of the kinds the program uses.
  const Open kinds[] = {{true, false, false, false}, {true, false, true, false}, {true, false, true, true},
                        {true, true, false, false},  {true, true, true, false},  {true, true, true, true},
                        {false, true, true, true},   {true, false, false, true}};
  for (const Open &first : kinds) {
    int handle = -1, error = 0;
    ASSERT_EQ(PlatformFile_Open(path.c_str(), first.Access(), first.Share(), 0, &handle, &error), 1);
    for (const Open &second : kinds) {
      bool expected = Compatible(first, second);
      error = 0;
      EXPECT_EQ(TryOpen(path, second, &error), expected ? 1 : 0) << first.Access() << "/" << first.Share()
                                                                   << " then " << second.Access() << "/" << second.Share();
      if (!expected) {
        EXPECT_EQ(error, kPlatformErrorSharing);
      }
    }
    PlatformFile_Close(handle, &error);
  }

  // The file object reports a refused open with the system's code, also for a holder in another
  // process: the child of the death test opens the file with no sharing and ends; meanwhile the
  // open here is refused.
  FileStruct *holder = nullptr;
  File_Create(&holder);
  ASSERT_EQ(File_Open(holder, path.c_str(), kFileRead | kFileWrite), 1);
  {
    FileStruct *second = nullptr;
    File_Create(&second);
    File_SetRetries(second, 1);
    LogCapture log;
    EXPECT_EQ(File_Open(second, path.c_str(), kFileRead | kFileShareRead | kFileShareWrite), 0);
    EXPECT_TRUE(log.Contains("Unable to open file [" + path + "][00008000](13 : 0000000D)")) << log.Text;
    File_Destroy(&second);
  }
  EXPECT_EXIT(exit(RefusedElsewhere(path)), testing::ExitedWithCode(0), "");
  File_Close(holder);
  File_Destroy(&holder);
}

TEST(PlatformWindows, RenamesNeverReplaceAndNamesIgnoreCase) {
  TempFolder folder;
  std::string from = folder.File("from"), to = folder.File("to");
  std::ofstream(from) << "A";
  std::ofstream(to) << "B";
  int error = 0;
  EXPECT_EQ(PlatformFile_Rename(from.c_str(), to.c_str(), &error), 0);
  EXPECT_EQ(error, kPlatformErrorExists);
  EXPECT_EQ(ReadFileText(to), "B");
  EXPECT_EQ(PlatformFile_Rename(from.c_str(), folder.File("fresh").c_str(), &error), 1);
  EXPECT_EQ(ReadFileText(folder.File("FRESH")), "A");  // one file, whatever the case
  EXPECT_EQ(PlatformFile_NamesIgnoreCase(), 1);
  EXPECT_EQ(File_SameName("C:/Dir/File.BIN", "c:/dir/file.bin"), 1);
  EXPECT_EQ(PlatformFile_RootLength("C:/x"), 3);
  EXPECT_EQ(PlatformFile_RootLength("//host/share/x"), 13);
  EXPECT_EQ(PlatformFile_RootLength("/x"), 1);
  EXPECT_EQ(PlatformFile_RootLength("x/y"), 0);
  EXPECT_EQ(PlatformFile_RootLength("C:x"), 0);
}

// The child of a death test runs the test again from its start; only the first process, which
// names itself in the environment the children inherit, holds the guard first.
bool FirstProcess() {
  char own[32];
  snprintf(own, sizeof(own), "%lu", GetCurrentProcessId());
  const char *first = getenv("KORVANE_GUARD_TEST_FIRST");
  if (first == nullptr) {
    setenv("KORVANE_GUARD_TEST_FIRST", own, 1);
    return true;
  }
  return std::string(first) == own;
}

TEST(PlatformWindows, TheInstanceGuardIsANamedMutex) {
  if (FirstProcess()) {
    ASSERT_EQ(WinSys_SingleInstance("Korvane Windows Test Held", nullptr, nullptr, 0, 0, 0), 0);  // ours now
    HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, L"Korvane Windows Test Held-EXCLUSIVE");
    EXPECT_NE(mutex, nullptr) << "the system knows the guard by its name";
    if (mutex != nullptr) CloseHandle(mutex);
    EXPECT_EQ(WinSys_SingleInstance("Korvane Windows Test Held", nullptr, nullptr, 0, 0, 0), 0);  // still ours
  }
  // Another process is refused while this one holds it, also after waiting for it.
  EXPECT_EXIT(exit(WinSys_SingleInstance("Korvane Windows Test Held", nullptr, nullptr, 200, 0, 0) == 1 ? 0 : 1),
              testing::ExitedWithCode(0), "");
  // A guard whose holder ended is free again.
  EXPECT_EXIT(exit(WinSys_SingleInstance("Korvane Windows Test Left", nullptr, nullptr, 0, 0, 0) == 0 ? 0 : 1),
              testing::ExitedWithCode(0), "");
  EXPECT_EQ(WinSys_SingleInstance("Korvane Windows Test Left", nullptr, nullptr, 0, 0, 0), 0);
}

TEST(PlatformWindows, FoldersAndSystemNames) {
  char folder[kFilePathSize];
  for (int id : {kFolderDesktop, kFolderDocuments, kFolderAppData, kFolderInternetCache}) {
    ASSERT_EQ(WinSys_GetSpecialFolder(id, folder, sizeof(folder)), 1) << id;
    std::string text = folder;
    EXPECT_EQ(text.back(), '/') << text;
    EXPECT_EQ(text.find('\\'), std::string::npos) << text;
    EXPECT_EQ(PlatformFile_RootLength(folder), 3) << text;
  }
  LogCapture log;
  EXPECT_EQ(WinSys_GetSpecialFolder(0x7777, folder, sizeof(folder)), 0);
  EXPECT_TRUE(log.Contains("Unable to get special folder (")) << log.Text;
  ASSERT_EQ(WinSys_GetTempFolder(folder, sizeof(folder)), 1);
  char temp[MAX_PATH];
  GetTempPathA(MAX_PATH, temp);
  std::string expected = temp;
  for (char &c : expected) c = c == '\\' ? '/' : c;
  EXPECT_EQ(std::string(folder), expected);
  // The version record names the system as GetVersionEx tells it.
  char name[200];
  ASSERT_EQ(WinSys_GetOSName(0, name, sizeof(name)), 1);
  EXPECT_EQ(std::string(name).rfind("Windows ", 0), 0u) << name;
  ASSERT_EQ(WinSys_GetOSName(1, name, sizeof(name)), 1);
  EXPECT_EQ(std::string(name).rfind("Microsoft Windows ", 0), 0u) << name;
  SetLastError(ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(WinSys_GetLastErrorText(name, sizeof(name)), 1);
  EXPECT_NE(std::string(name), "Unknown");
  EXPECT_NE(std::string(name).back(), '\n');
}

// ---- on a desktop (tests/windows runs these under Xvfb; the unit run has no display) ----------

namespace {

// A top-level window of the calling thread, as the main window is the main thread's.
HWND MakeOwnerWindow() {
  WNDCLASSW kind = {};
  kind.lpfnWndProc = DefWindowProcW;
  kind.hInstance = GetModuleHandleW(nullptr);
  kind.lpszClassName = L"KorvanePromptOwnerTest";
  RegisterClassW(&kind);
  HWND window = CreateWindowExW(0, kind.lpszClassName, L"owner", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr,
                                nullptr, kind.hInstance, nullptr);
  if (window != nullptr) ShowWindow(window, SW_SHOWNOACTIVATE);
  return window;
}

void PumpFor(int ms) {
  DWORD end = GetTickCount() + static_cast<DWORD>(ms);
  MSG message;
  while (static_cast<int>(end - GetTickCount()) > 0) {
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    Sleep(10);
  }
}

}  // namespace

// A prompt asked on a worker, owned by the main thread's window, shows and is answered while the
// main thread waits for that worker without handling messages, as it does when it joins the
// worker at exit.
TEST(PlatformWindowsOnTheDesktop, AWorkersPromptNeverWaitsForTheOwnersThread) {
  HWND owner = MakeOwnerWindow();
  ASSERT_NE(owner, nullptr) << "a desktop is needed";
  Platform_SetPromptOwner(owner);
  HANDLE answered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<int> result{0};
  std::thread worker([&] {
    result = Platform_MessageBoxFor(owner, "worker-box", "Asked on the worker", "Worker Box", kPromptOkCancel);
    SetEvent(answered);
  });
  // Someone answers the box once it is up.
  std::atomic<bool> stop{false};
  std::thread person([&] {
    while (!stop) {
      HWND box = FindWindowW(L"#32770", L"Worker Box");
      if (box != nullptr) {
        PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
        return;
      }
      Sleep(50);
    }
  });
  DWORD waited = WaitForSingleObject(answered, 20000);
  EXPECT_EQ(waited, WAIT_OBJECT_0) << "the worker's prompt waited for the owner's thread";
  // Whatever happened, the worker may end now.
  while (WaitForSingleObject(answered, 0) != WAIT_OBJECT_0) PumpFor(100);
  stop = true;
  worker.join();
  person.join();
  EXPECT_EQ(result.load(), kPromptResultOk);
  Platform_SetPromptOwner(nullptr);
  CloseHandle(answered);
  DestroyWindow(owner);
}

// A batch file runs through cmd: its arguments arrive as text, whatever cmd would read in them,
// and one that no quoting keeps from cmd refuses the start.
TEST(PlatformWindows, ABatchFileGetsItsArgumentsAsTextNeverAsCommands) {
  unsetenv("KORVANE_SHELL_EXECUTE");
  TempFolder folder;
  std::string work = folder.File("work"), out = folder.File("args.txt");
  CreateDirectoryA(work.c_str(), nullptr);
  std::string script = folder.File("show.cmd");
  std::ofstream(script, std::ios::binary) << "@echo off\r\n>\"" << out << "\" echo %1 %2\r\n";
  struct Case {
    std::vector<std::string> Arguments;
    bool Starts;
    std::string Written;  // cmd's %1 %2, quotes and all
  };
  const Case cases[] = {
      {{"x&echo.>injected.txt", "y|echo.>piped.txt"}, true, "\"x&echo.>injected.txt\" \"y|echo.>piped.txt\""},
      {{"two words", "(a)^b"}, true, "\"two words\" \"(a)^b\""},
      {{"%OS%"}, false, ""},
      {{"a\"&echo.>injected.txt"}, false, ""},
      {{"line\r\nbreak"}, false, ""},
  };
  for (const Case &c : cases) {
    DeleteFileA(out.c_str());
    std::vector<const char *> arguments;
    for (const std::string &a : c.Arguments) arguments.push_back(a.c_str());
    int pid = 0;
    int code = PlatformShell_OpenWithArguments(script.c_str(), arguments.data(), static_cast<int>(arguments.size()),
                                               work.c_str(), &pid);
    EXPECT_EQ(code, c.Starts ? kShellOpenStarted : kShellOpenFailed) << c.Arguments[0];
    for (int i = 0; i < 200 && PlatformShell_IsRunning(pid); i++) Sleep(50);
    std::string written = c.Starts ? ReadFileText(out) : "";
    while (!written.empty() && (written.back() == '\n' || written.back() == '\r' || written.back() == ' ')) {
      written.pop_back();
    }
    EXPECT_EQ(written, c.Written) << c.Arguments[0];
  }
  EXPECT_EQ(GetFileAttributesA((work + "/injected.txt").c_str()), INVALID_FILE_ATTRIBUTES) << "an argument ran";
  EXPECT_EQ(GetFileAttributesA((work + "/piped.txt").c_str()), INVALID_FILE_ATTRIBUTES) << "an argument ran";
}

// A command line longer than the buffer leaves its start there (whole characters) and the answer
// 0, as the start-up reads it; the full line fits a buffer of its size.
TEST(PlatformWindows, ACommandLineLongerThanTheBufferLeavesItsStart) {
  char whole[32768];
  ASSERT_EQ(Platform_GetCommandLine(whole, sizeof(whole)), 1);
  std::string line = whole;
  ASSERT_GT(line.size(), 12u);
  char cut[9];
  EXPECT_EQ(Platform_GetCommandLine(cut, sizeof(cut)), 0);
  EXPECT_EQ(std::string(cut), line.substr(0, 8));
}

// Paths are UTF-8 to the program and UTF-16 to the system: a name beyond ASCII is the same file
// for the file objects, the folder calls and the system's own wide calls.
TEST(PlatformWindows, NamesBeyondAsciiReachTheSystemAsTheyAre) {
  TempFolder folder;
  const std::string sub = folder.File("Gr\xC3\xBC\xC3\x9F" "e");             // Grüße
  const std::string inner = sub + "/\xE6\x97\xA5\xE6\x9C\xAC.txt";            // 日本.txt
  const std::string renamed = sub + "/\xC3\xA9t\xC3\xA9.bin";                 // été.bin
  FileStruct *file = nullptr;
  File_Create(&file);
  ASSERT_EQ(File_Open(file, inner.c_str(), kFileWrite), 1);
  int written = 0;
  EXPECT_EQ(File_Write(file, "data", 4, &written), 1);
  File_Close(file);
  std::wstring root;
  for (char c : folder.Path) root += static_cast<wchar_t>(c == '/' ? '\\' : c);
  EXPECT_NE(GetFileAttributesW((root + L"\\Gr\u00FC\u00DFe\\\u65E5\u672C.txt").c_str()), INVALID_FILE_ATTRIBUTES);
  FileInfo info;
  ASSERT_EQ(File_GetInfo(inner.c_str(), &info), 1);
  EXPECT_EQ(info.Size, 4);
  EXPECT_EQ(File_Rename(file, inner.c_str(), renamed.c_str()), 1);
  char real[kFilePathSize];
  int error = 0;
  ASSERT_EQ(PlatformFile_RealPath(renamed.c_str(), real, sizeof(real), &error), 1) << error;
  const std::string tail = renamed.substr(folder.Path.size());  // the folder may gain its drive
  EXPECT_EQ(std::string(real).substr(strlen(real) - tail.size()), tail) << real;
  EXPECT_EQ(File_Erase(file, renamed.c_str()), 1);
  EXPECT_EQ(File_Erase(file, sub.c_str()), 1);
  EXPECT_EQ(GetFileAttributesW((root + L"\\Gr\u00FC\u00DFe").c_str()), INVALID_FILE_ATTRIBUTES);
  File_Destroy(&file);
}

// A thread waited for sends to the waiter's window and ends: the wait answers what others send
// meanwhile, as the main thread's joins of the worker and the engine must. A quit message stays
// queued for the run loop.
TEST(PlatformWindowsOnTheDesktop, AWaitForAThreadAnswersWhatOtherThreadsSend) {
  HWND owner = MakeOwnerWindow();
  ASSERT_NE(owner, nullptr) << "a desktop is needed";
  Thread_ModuleInit();
  echandle thread = 0;
  ASSERT_EQ(Thread_Create(&thread, owner, [](void *window) -> uint32_t {
              SendMessageW(static_cast<HWND>(window), WM_NULL, 0, 0);
              return 0;
            }),
            1);
  EXPECT_EQ(Thread_Wait(thread, 5000), 1) << "the sent message was never answered";
  while (Thread_Wait(thread, 100) != 1) PumpFor(100);
  Thread_CloseHandle(&thread);
  PostQuitMessage(3);
  WinSys_PumpMessages();
  MSG message;
  ASSERT_TRUE(PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(message.message, static_cast<UINT>(WM_QUIT));
  DestroyWindow(owner);
}
