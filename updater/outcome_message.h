#pragma once
// What the player reads after a run that did not start the game normally. A cause the run knows
// (a fault on this computer, a server that is not answering or does not publish the game, an
// update that could not be verified) leads, with what the player can do; the plain messages of a
// lost network and of damaged files stay for the causes they describe.
#include <string>

#include "engine/run_outcome.h"

// The message of a failed run (code 0): its known cause, or the damaged-files message.
std::wstring FailedRunMessage(const RunOutcome& outcome);

// The message of a run that could not use the update server (code 5). `gameExists` tells whether
// the game can start in single-player mode; a game with listed files missing is not started.
std::wstring NoServerMessage(const RunOutcome& outcome, bool gameExists);
