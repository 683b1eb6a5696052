#pragma once
// Starting the game once the run is over. By default the Updater starts it and ends, as Start
// expects. A launcher that runs Start (Steam, Lutris, Playnite) needs Start to last as long as
// the game: KESTRUNE_WAIT_FOR_GAME=1 in the environment (the player's launch options; never a
// setting from the server) makes the Updater become the game on Linux (exec, after every lock,
// descriptor, signal setting and terminal mode of ours is gone) and wait for it on Windows.
// On Linux a self-update hands over the same way (Updater becomes Updater2, which becomes the
// new Updater), so Start follows the chain to the game.
#include <string>

void StartGame(const std::wstring& file, const std::wstring& parameters);
// Updater2 in replace mode, or the new Updater after it. Windows never waits here: Updater2
// must replace the very file of the Updater that started it.
void StartNextUpdater(const std::wstring& file, const std::wstring& parameters);
