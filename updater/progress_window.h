#pragma once
// Shows the progress dialog in this process's front end and runs it modally.
#include "updater/updater_dlg.h"

// Creates the window, runs the dialog until it closes, and returns once the window is gone from
// the screen (and, on Windows, the quit request its closing posted has been drained), so that
// message boxes shown afterwards stand alone. False when no window could be created: then the
// dialog never started a run.
bool RunProgressWindow(UpdaterDlg& dialog);
