#pragma once
// The publisher's signing commands of update-server:
//   update-server keygen --out FILE
//   update-server sign --root DIR --signing-key FILE [--expires-days N] [--out OUT]
#include <string>
#include <vector>

// True when `arguments` (without the program name) name one of these commands.
bool IsSigningCommand(const std::vector<std::string>& arguments);
// Runs it; the process's exit code.
int RunSigningCommand(const std::vector<std::string>& arguments);

extern const char* const kSigningUsage;
