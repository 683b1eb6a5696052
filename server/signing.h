#pragma once
// The publisher's signing commands of update-server: keygen writes a key, sign writes the signed
// listings of a tree (docs/signed-listing.md).
#include "server/command_line.h"

// Each the process's exit code.
int RunKeygen(const CommandOptions& options);
int RunSign(const CommandOptions& options);
