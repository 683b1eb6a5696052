/*
 * Builds Start's help text: a usage line naming Start's file, one sentence about running Updater
 * beside it, and two flags.
 */
#pragma once
// What `Start --help` says.
#include <string>

#include "common/names.h"
#include "common/program_info.h"

inline Usage StartUsage() {
  return {std::wstring(L"Usage: ") + names::kStartFile,
          std::wstring(L"Brings the game in this folder up to date and starts it: runs ") + names::kUpdaterFile +
              L" beside it and waits for it.",
          {{L"--help", L"this text"}, {L"--version", L"the version"}}};
}
