#pragma once
// The stand-in game used by the tests: it notes each launch and can stay running for a while.
#include <string>

// Appends "args=<argumentText>\tcwd=<current folder>" as one line to game-started.txt in the
// current folder, then stays running for KESTRUNE_TEST_GAME_HOLD_MS milliseconds when that is set.
int RunTestGame(const std::wstring& argumentText);
