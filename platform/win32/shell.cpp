// The shell's "open" through ShellExecuteEx: programs start, documents go to the program the
// shell has for them. Arguments are joined by the quoting rules programs split their command
// lines with, so each one arrives as given; for a batch file, by cmd's, so none becomes a command. Started processes are kept by id with their handles,
// so a later question whether one still runs asks the process itself, never a reused id.
#include "platform/shell.h"

// The system headers first, in their one order.
#include "platform/win32/win32.h"

#include <shellapi.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace {

std::mutex gProcessesLock;
std::map<int, HANDLE> gProcesses;

// One argument for a command line: quoted when it holds a blank or a quote (or is empty), with
// the backslashes before a quote doubled.
void AppendArgument(std::wstring *line, const std::wstring &argument) {
  if (!line->empty()) *line += L' ';
  if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) {
    *line += argument;
    return;
  }
  *line += L'"';
  size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      backslashes++;
      continue;
    }
    if (c == L'"') backslashes = backslashes * 2 + 1;
    line->append(backslashes, L'\\');
    backslashes = 0;
    *line += c;
  }
  line->append(backslashes * 2, L'\\');
  *line += L'"';
}

// A batch file runs through cmd, which reads its command line as commands of its own: outside a
// quoted part '&', '|', '<' and '>' start others, and '%' expands variables even inside one. Every
// argument is quoted, and one holding a quote, '%' or a line break (which no quoting keeps from
// cmd) refuses the start.
bool AppendBatchArgument(std::wstring *line, const std::wstring &argument) {
  if (argument.find_first_of(L"\"%\r\n") != std::wstring::npos) return false;
  if (!line->empty()) *line += L' ';
  *line += L'"';
  *line += argument;
  *line += L'"';
  return true;
}

// By the name the file system opens: without a stream name after the drive and without the
// trailing dots and blanks it drops.
bool IsBatchFile(const std::wstring &file) {
  std::wstring name = file;
  size_t stream = name.find(L':', name.rfind(L"\\\\?\\", 0) == 0 ? 6 : 2);
  if (stream != std::wstring::npos) name.resize(stream);
  while (!name.empty() && (name.back() == L'.' || name.back() == L' ')) name.pop_back();
  size_t dot = name.rfind(L'.');
  if (dot == std::wstring::npos || name.find(L'\\', dot) != std::wstring::npos) return false;
  const wchar_t *extension = name.c_str() + dot;
  return _wcsicmp(extension, L".bat") == 0 || _wcsicmp(extension, L".cmd") == 0;
}

}  // namespace

int PlatformShell_OpenWithArguments(const char *path, const char *const *arguments, int count, const char *folder,
                                    int *pid) {
  if (pid != nullptr) *pid = 0;
  if (path == nullptr || path[0] == 0 || count < 0 || (count > 0 && arguments == nullptr)) return kShellOpenFailed;
  bool address = strstr(path, "://") != nullptr;
  std::wstring file, directory, parameters;
  if (address ? !Win32_Widen(path, &file) : !Win32_WidenPath(path, &file)) return kShellOpenFailed;
  if (!address && GetFileAttributesW(file.c_str()) == INVALID_FILE_ATTRIBUTES) return kShellOpenFailed;
  bool batch = !address && IsBatchFile(file);
  for (int i = 0; i < count; i++) {
    std::wstring argument;
    if (!Win32_Widen(arguments[i], &argument)) return kShellOpenFailed;
    if (!batch) {
      AppendArgument(&parameters, argument);
    } else if (!AppendBatchArgument(&parameters, argument)) {
      return kShellOpenFailed;
    }
  }
  if (folder != nullptr && folder[0] != 0 && !Win32_WidenPath(folder, &directory)) return kShellOpenFailed;
  if (PlatformShell_IsLogOnly()) return kShellOpenStarted;
  SHELLEXECUTEINFOW info;
  memset(&info, 0, sizeof(info));
  info.cbSize = sizeof(info);
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = file.c_str();
  info.lpParameters = parameters.empty() ? nullptr : parameters.c_str();
  info.lpDirectory = directory.empty() ? nullptr : directory.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&info)) return kShellOpenFailed;
  if (info.hProcess == nullptr) return kShellOpenStarted;  // handed to a running program
  if (pid == nullptr) {
    CloseHandle(info.hProcess);
    return kShellOpenStarted;
  }
  int id = static_cast<int>(GetProcessId(info.hProcess));
  std::lock_guard<std::mutex> hold(gProcessesLock);
  auto old = gProcesses.find(id);
  if (old != gProcesses.end()) CloseHandle(old->second);
  gProcesses[id] = info.hProcess;
  *pid = id;
  return kShellOpenStarted;
}

int PlatformShell_IsRunning(int pid) {
  if (pid <= 0) return 0;
  std::lock_guard<std::mutex> hold(gProcessesLock);
  auto found = gProcesses.find(pid);
  if (found == gProcesses.end()) return 0;
  if (WaitForSingleObject(found->second, 0) == WAIT_TIMEOUT) return 1;
  CloseHandle(found->second);
  gProcesses.erase(found);
  return 0;
}
