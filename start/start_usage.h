#pragma once
// What `Start --help` says.
#include <string>

#include "common/names.h"

inline std::wstring StartUsage() {
  return std::wstring(L"Usage: ") + names::kStartFile + L"\n"
         L"Brings the game in this folder up to date and starts it: runs " + names::kUpdaterFile +
         L" beside it and waits for it.\n"
         L"  --help     this text\n"
         L"  --version  the version\n";
}
