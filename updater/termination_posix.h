#pragma once
// The terminal's own mode, for a request that ends the process at once while a front end has
// changed it (updater/termination.h).
#include <termios.h>

// `mode` is put back on standard input before the process ends; nullptr: nothing to put back.
void RestoreOnTermination(const termios* mode);
