#include "common/process.h"

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <vector>

#include "common/handle_win32.h"

std::wstring GetModuleFolder() {
  // Grows past MAX_PATH rather than cutting a long path into a wrong folder.
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return {};
    if (length < buffer.size()) {
      const std::wstring path(buffer.data(), length);
      const std::size_t backslash = path.rfind(L'\\');
      if (backslash == std::wstring::npos) return L"\\";
      return path.substr(0, backslash);
    }
    if (buffer.size() >= 32768) return {};
    buffer.resize(buffer.size() * 2);
  }
}

bool SetCurrentFolder(const std::wstring& folder) {
  // A program at the root of a drive has the folder "C:", which alone names the drive's current
  // directory, not its root.
  const bool driveOnly = folder.size() == 2 && folder[1] == L':';
  const std::wstring path = driveOnly ? folder + L'\\' : folder;
  return SetCurrentDirectoryW(path.c_str()) != FALSE;
}

int RunProgram(const std::wstring& file, const std::wstring& directory,
               const std::wstring& parameters, const bool& wait) {
  SHELLEXECUTEINFOW request{};
  request.cbSize = sizeof(request);
  request.fMask = SEE_MASK_NOCLOSEPROCESS;
  request.hwnd = nullptr;
  request.lpVerb = L"open";
  request.lpFile = file.c_str();
  request.lpParameters = parameters.c_str();
  request.lpDirectory = directory.empty() ? nullptr : directory.c_str();
  request.nShow = SW_SHOWNORMAL;
  ShellExecuteExW(&request);  // A failed start shows as no process below.

  UniqueHandle process(request.hProcess);
  if (!process.Valid() || !wait) return -1;
  if (WaitForSingleObject(process.Get(), INFINITE) != WAIT_OBJECT_0) return -1;
  DWORD exitCode = 0;
  if (!GetExitCodeProcess(process.Get(), &exitCode)) return -1;
  return static_cast<int>(exitCode);
}

std::wstring GetArgumentText(int, char**) {
  // The command line without the program's name, split off as the C runtime does for WinMain:
  // a quoted name ends at its closing quote, a bare one at the first blank.
  const wchar_t* text = GetCommandLineW();
  if (text == nullptr) return {};
  if (*text == L'"') {
    ++text;
    while (*text != L'\0' && *text != L'"') ++text;
    if (*text == L'"') ++text;
  } else {
    while (*text != L'\0' && *text != L' ' && *text != L'\t') ++text;
  }
  while (*text == L' ' || *text == L'\t') ++text;
  return text;
}
