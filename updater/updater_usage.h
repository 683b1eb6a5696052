/*
 * Builds the Updater's help text: a usage line with both modes, a note that players run the
 * starter instead, and one meaning for each accepted argument.
 */
#pragma once
// What `Updater --help` says.
#include <string>

#include "common/names.h"
#include "common/program_info.h"

// Fills Usage's members in declaration order: usage line, description, then argument and meaning
// pairs.
inline Usage UpdaterUsage() {
  return {std::wstring(L"Usage: ") + names::kUpdaterFile + L" exec_update | exec_replace",
          std::wstring(L"Brings the game in this folder up to date and starts it. Players run ") + names::kStartFile +
              L", which runs this.",
          {{L"exec_update", L"update the game, then start it"},
           {L"exec_replace", L"finish a self-update (the Updater starts its new copy so)"},
           {L"--help", L"this text"},
           {L"--version", L"the version"}}};
}
