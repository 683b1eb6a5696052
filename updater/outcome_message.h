#pragma once
// What the player reads after a run that did not start the game normally. A cause the run knows
// (a fault on this computer, a server that is not answering or does not publish the game, an
// update that could not be verified) leads, with what the player can do; the plain messages of a
// lost network and of damaged files stay for the causes they describe.
#include <string>

#include "engine/run_outcome.h"

inline constexpr const wchar_t* kCorruptedMessage =
    L"Game files are corrupted, please reinstall the game.";
inline constexpr const wchar_t* kSinglePlayerMessage =
    L"No Internet connection detected. You will only be able to play in Single Player Mode. To play "
    L"online and check for free game updates, close the game, connect to the Internet, and then "
    L"launch the game again.";
inline constexpr const wchar_t* kCannotInstallMessage =
    L"No Internet connection detected. Unable to download and install game.";

// The message of a failed run (code 0): its known cause, or the damaged-files message.
std::wstring FailedRunMessage(const RunOutcome& outcome);

// The message of a run that could not use the update server (code 5). `gameExists` tells whether
// the game can start in single-player mode; a game with listed files missing is not started.
std::wstring NoServerMessage(const RunOutcome& outcome, bool gameExists);

// Instead of single-player mode, when files the listing names are missing from the game folder:
// the game is not started without them. `cause` tells why they could not be had, when the run
// knows; without it the player is sent to the network.
std::wstring MissingFilesMessage(const RunOutcome& outcome, const std::wstring& cause);
