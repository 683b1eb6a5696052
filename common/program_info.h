#pragma once
// --help and --version, which Start and Updater answer without doing anything else. Only the one
// argument alone counts, so no command line that reached the programs before changes meaning
// (Updater's mode words are found anywhere in its text, as ever).
#include <string>
#include <vector>

enum class InfoRequest { None, Help, Version };

InfoRequest FindInfoRequest(const std::vector<std::wstring>& arguments);

// The program's arguments after its own name. Linux: from main's argc and argv. Windows: from
// the process's command line, and both are ignored.
std::vector<std::wstring> ProgramArguments(int argc, char** argv);

// One line of a usage text: a word or a variable, and what it does.
struct UsageEntry {
  std::wstring name;
  std::wstring text;
  bool linuxOnly = false;  // left out on Windows, where it does nothing
};

struct Usage {
  std::wstring synopsis;  // "Usage: Updater exec_update | exec_replace"
  std::wstring summary;   // what the program does, one sentence
  std::vector<UsageEntry> entries;
};

// How a usage text is laid out. A terminal's font is fixed-width: names and texts in two columns.
// A message box's font is not, so columns of spaces would not line up and a long line would wrap
// under the names: each name on a line of its own, its text indented on the next.
enum class UsageLayout { Columns, Stacked };

struct UsageStyle {
  UsageLayout layout = UsageLayout::Columns;
  bool linuxEntries = true;  // entries that only Linux has are shown
};

// This platform's style: Linux prints columns to a terminal, Windows shows a message box.
UsageStyle PlatformUsageStyle();

// The variables both programs read, for their usage texts.
std::vector<UsageEntry> EnvironmentEntries();

// `usage` with the environment's variables after it, laid out in `style`.
std::wstring LayOutUsage(const Usage& usage, UsageStyle style);

// The program's name and version, or its usage, for `request`, as this platform shows it.
std::wstring InfoText(InfoRequest request, const std::wstring& program, const Usage& usage);

// Linux: on standard output. Windows: in a message box, as a GUI program has no console.
void ShowInfo(const std::wstring& text);
