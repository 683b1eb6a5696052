#pragma once
// The two Linux front ends of the progress dialog; progress_window_posix.cpp picks one.
#include "updater/updater_dlg.h"

bool RunProgressWindowGtk(UpdaterDlg& dialog);
bool RunProgressWindowText(UpdaterDlg& dialog);
