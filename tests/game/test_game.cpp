/*
 * Appends one line to game-started.txt with the launch's argument text and working folder, then
 * sleeps when an environment variable names a delay, and exits 0.
 */
#include "tests/game/test_game.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>

#include "common/text.h"

int RunTestGame(const std::wstring& argumentText) {
  std::error_code error;
  const std::filesystem::path folder = std::filesystem::current_path(error);
  {
    std::ofstream record("game-started.txt", std::ios::binary | std::ios::app);
    record << "args=" << ToNarrow(argumentText) << "\tcwd=" << ToNarrow(folder.wstring()) << "\n";
  }
  // std::atol gives 0 for text that is not a number, so such a value means no wait.
  if (const char* hold = std::getenv("KESTRUNE_TEST_GAME_HOLD_MS")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(hold)));
  }
  return 0;
}
