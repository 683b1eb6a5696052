/*
 * On Windows, arguments are parsed from the process's command line, and main's are ignored. Usage
 * is stacked without the Linux-only entries, and info appears in a message box.
 */
#include <windows.h>
#include <shellapi.h>

#include <memory>

#include "common/names.h"
#include "common/program_info.h"

namespace {

// Frees, with LocalFree, the block that CommandLineToArgvW returns, on every path out of
// ProgramArguments.
struct LocalFreer {
  void operator()(LPWSTR* block) const { LocalFree(block); }
};

}  // namespace

std::vector<std::wstring> ProgramArguments(int, char**) {
  int count = 0;
  const std::unique_ptr<LPWSTR, LocalFreer> arguments(CommandLineToArgvW(GetCommandLineW(), &count));
  std::vector<std::wstring> result;
  // A failed parse gives a null block and so an empty list; index 0 is the program's name.
  for (int i = 1; arguments && i < count; ++i) result.emplace_back(arguments.get()[i]);
  return result;
}

UsageStyle PlatformUsageStyle() { return {UsageLayout::Stacked, false}; }

void ShowInfo(const std::wstring& text) {
  MessageBoxW(nullptr, text.c_str(), names::kCaption, MB_OK | MB_ICONINFORMATION);
}
