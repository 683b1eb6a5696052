#pragma once
// Finding our own folder and starting other programs.
#include <string>

// Folder of the running program's file, without a trailing separator; the root separator alone
// for a program at the root; empty when the platform cannot tell.
std::wstring GetModuleFolder();

// Makes `folder` the current directory; false when that fails.
bool SetCurrentFolder(const std::wstring& folder);

// Starts `file` (resolved against the current directory, never searched on PATH) with
// `parameters` as its argument text, in `directory` (empty: the current directory).
// With `wait`, blocks until it ends and returns its exit code (on Linux the terminal's Ctrl-C and
// Ctrl-\ are left to it meanwhile); otherwise, or when nothing could be started or waited for,
// returns -1.
int RunProgram(const std::wstring& file, const std::wstring& directory,
               const std::wstring& parameters, const bool& wait);

// The program's argument text: its command line without its own name.
std::wstring GetArgumentText(int argc, char** argv);
