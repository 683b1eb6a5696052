#pragma once
// The two Linux front ends of the progress dialog; progress_window_posix.cpp picks one.
#include <string>

#include "updater/updater_dlg.h"

// What the GTK window needs of the dialog and the program. The window is built into the GTK
// module (common/gtk_module_posix.h), which reaches the program only through these virtual calls
// and so needs none of its symbols.
class ProgressWindowHost {
 public:
  virtual void AttachView(ProgressView* view) = 0;
  virtual void OnInitDialog() = 0;
  virtual void OnTimer() = 0;
  virtual void OnAbort() = 0;
  virtual void OnClose() = 0;
  virtual bool IsClosed() const = 0;
  // The program's folder as the file system names it, where its window icon lies.
  virtual std::string ProgramFolder() const = 0;
  // The game's name for the window's title, as UTF-8; empty when Settings.dat does not give it.
  virtual std::string GameName() const = 0;

 protected:
  ~ProgressWindowHost() = default;
};

bool RunProgressWindowGtk(ProgressWindowHost& dialog);
bool RunProgressWindowText(UpdaterDlg& dialog);
