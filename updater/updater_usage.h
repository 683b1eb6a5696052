#pragma once
// What `Updater --help` says.
#include <string>

#include "common/names.h"

inline std::wstring UpdaterUsage() {
  return std::wstring(L"Usage: ") + names::kUpdaterFile + L" exec_update | exec_replace\n"
         L"Brings the game in this folder up to date and starts it. Players run " + names::kStartFile +
         L", which runs this.\n"
         L"  exec_update   update the game, then start it\n"
         L"  exec_replace  finish a self-update (the Updater starts its new copy so)\n"
         L"  --help        this text\n"
         L"  --version     the version\n";
}
