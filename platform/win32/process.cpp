// Process services over the kernel: the module file name, the command line as the system keeps
// it, thread ids, the debugger and local time.
#include "platform/process.h"
#include "platform/process_backend.h"

// The system headers first, in their one order.
#include "platform/win32/win32.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

constexpr DWORD kLongestPath = 32768;

int Platform_GetExecutablePath(char *buffer, int size) {
  if (buffer == nullptr || size < 2) return 0;
  std::vector<wchar_t> wide(kLongestPath);
  DWORD length = GetModuleFileNameW(nullptr, wide.data(), kLongestPath);
  if (length == 0 || length >= kLongestPath || !Win32_NarrowPath(wide.data(), buffer, size)) {
    buffer[0] = 0;
    return 0;
  }
  return 1;
}

// Asks the file system itself: the read-only attribute of a folder says nothing, its access list
// decides. The probe file goes with its handle.
int Platform_IsFolderWritable(const char *folder) {
  if (folder == nullptr || folder[0] == 0) return 0;
  std::wstring wide;
  if (!Win32_WidenPath(folder, &wide)) return 0;
  if (wide.back() != L'\\') wide += L'\\';
  wchar_t name[64];
  swprintf(name, 64, L".write-probe-%lu-%lu", GetCurrentProcessId(), GetCurrentThreadId());
  wide += name;
  HANDLE probe = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (probe == INVALID_HANDLE_VALUE) return 0;
  CloseHandle(probe);
  return 1;
}

// The system keeps the command line as one text, which the program splits itself. A line that
// does not fit leaves its start, cut at a whole character, and the answer 0, as on Linux.
int Platform_GetCommandLine(char *buffer, int size) {
  if (buffer == nullptr || size < 1) return 0;
  buffer[0] = 0;
  const wchar_t *line = GetCommandLineW();
  if (Win32_Narrow(line, buffer, size)) return 1;
  int needed = WideCharToMultiByte(CP_UTF8, 0, line, -1, nullptr, 0, nullptr, nullptr);
  if (needed <= size) return 0;
  std::vector<char> whole(static_cast<size_t>(needed));
  if (WideCharToMultiByte(CP_UTF8, 0, line, -1, whole.data(), needed, nullptr, nullptr) != needed) return 0;
  int cut = size - 1;
  while (cut > 0 && (static_cast<unsigned char>(whole[static_cast<size_t>(cut)]) & 0xC0) == 0x80) cut--;
  memcpy(buffer, whole.data(), static_cast<size_t>(cut));
  buffer[cut] = 0;
  return 0;
}

uint32_t Platform_GetThreadId() { return static_cast<uint32_t>(GetCurrentThreadId()); }

void Platform_DebugBreak() {
  if (IsDebuggerPresent()) DebugBreak();
}

void Platform_GetLocalTime(PlatformLocalTime *time) {
  SYSTEMTIME local;
  GetLocalTime(&local);
  time->Year = local.wYear;
  time->Month = local.wMonth;
  time->Day = local.wDay;
  time->Hour = local.wHour;
  time->Minute = local.wMinute;
  time->Second = local.wSecond;
  time->Weekday = local.wDayOfWeek;
}

int Platform_GetLocalTimeOf(int64_t seconds, PlatformLocalTime *time) {
  __time64_t moment = static_cast<__time64_t>(seconds);
  struct tm local;
  if (_localtime64_s(&local, &moment) != 0) return 0;
  PlatformProcess_TakeLocalTime(local, time);
  return 1;
}

// Handles have no per-process limit to raise.
void Platform_RaiseDescriptorLimit() {}

namespace {

void (*gOnClose)() = nullptr;

// The system calls this on a thread of its own; the process ends when it returns from a close
// or log-off event, so it waits a moment for the orderly stop it asked for.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  if (gOnClose == nullptr) return FALSE;
  gOnClose();
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) Sleep(5000);
  return TRUE;
}

}  // namespace

void Platform_WatchCloseRequests(void (*onClose)()) {
  gOnClose = onClose;
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}
