#pragma once
// What the progress dialog's logic needs from a window: the front ends (Win32, GTK, terminal)
// implement only this, and never see the engine.
#include <string>

#include "common/message_box.h"

class ProgressView {
 public:
  virtual ~ProgressView() = default;

  // Shows the program's icon as the window's big and small icon.
  virtual void ShowProgramIcon() = 0;
  // Range of both progress bars: 0..maximum.
  virtual void SetProgressRange(int maximum) = 0;
  virtual void SetMessage(const std::wstring& text) = 0;
  virtual void SetFileProgress(bool enabled, int position) = 0;
  virtual void SetTotalProgress(bool enabled, int position) = 0;
  virtual void SetAbortEnabled(bool enabled) = 0;
  // Delivers UpdaterDlg::OnTimer every `periodMs` until StopTimer.
  virtual void StartTimer(unsigned periodMs) = 0;
  virtual void StopTimer() = 0;
  // Modal message box owned by the window; returns once the player has closed it.
  virtual void ShowMessage(const std::wstring& text, MessageIcon icon) = 0;
  // Ends the window's event loop; the window goes away.
  virtual void Close() = 0;
};
