#include "common/process.h"
#include "updater/game_launch.h"

#include <cstdlib>
#include <string_view>

void StartGame(const std::wstring& file, const std::wstring& parameters) {
  const char* value = std::getenv("KESTRUNE_WAIT_FOR_GAME");
  const bool wait = value && std::string_view(value) == "1";
  // Waiting, the Updater ends with the game, and so does the wait of Start.
  RunProgram(file, L"", parameters, wait);
}

void StartNextUpdater(const std::wstring& file, const std::wstring& parameters) {
  RunProgram(file, L"", parameters, false);
}
