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

// The program's name and version, or its usage, for `request`.
std::wstring InfoText(InfoRequest request, const std::wstring& program, const std::wstring& usage);

// Linux: on standard output. Windows: in a message box, as a GUI program has no console.
void ShowInfo(const std::wstring& text);

// The variables both programs read, for their usage texts.
inline constexpr const wchar_t* kEnvironmentHelp =
    L"Environment:\n"
    L"  KESTRUNE_UPDATE_SERVER=host[:port]  the update server (also http:// or https://)\n"
    L"  KESTRUNE_CA_FILE=path               over https, trust only the authorities in path (Linux)\n"
    L"  KESTRUNE_UPDATER_UI=gtk|text        the window or the terminal (Linux)\n"
    L"  KESTRUNE_WAIT_FOR_GAME=1            Start returns only when the game has ended\n"
    L"  KESTRUNE_LOG=path                   append a log of the run to path\n";
