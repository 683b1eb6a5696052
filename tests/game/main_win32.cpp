/*
 * Runs the test game with the Windows command line, or empty text.
 */
#include <windows.h>

#include "tests/game/test_game.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR commandLine, int) {
  return RunTestGame(commandLine ? commandLine : L"");
}
