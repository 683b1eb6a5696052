/*
 * On Linux, arguments come from argv through ToWide, usage is laid out in columns with the
 * Linux-only entries, and info is written to standard output as UTF-8.
 */
#include <cstdio>

#include "common/program_info.h"
#include "common/screen_text.h"
#include "common/text.h"

std::vector<std::wstring> ProgramArguments(int argc, char** argv) {
  std::vector<std::wstring> arguments;
  // Index 0 is the program's own name.
  for (int i = 1; i < argc; ++i) arguments.push_back(ToWide(argv[i]));
  return arguments;
}

UsageStyle PlatformUsageStyle() { return {UsageLayout::Columns, true}; }

void ShowInfo(const std::wstring& text) {
  const std::string utf8 = ToUtf8(text);
  std::fwrite(utf8.data(), 1, utf8.size(), stdout);
  std::fflush(stdout);
}
