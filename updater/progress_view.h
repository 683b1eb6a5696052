#pragma once
// What the progress dialog's logic needs from a window: the front ends (Win32, GTK, terminal)
// implement only this, and never see the engine.
#include <optional>
#include <string>
#include <vector>

#include "common/message_box.h"

// The message line taken apart, with the run's figures, for front ends that have room to say
// more than the Windows dialog's one line. Every text is clean for a screen.
struct ProgressDetails {
  // What the run is doing when no file is named: "Checking for updates...", "Aborting...",
  // "Aborted", "Finished".
  std::wstring activity;
  std::optional<std::wstring> fileName;  // the file being downloaded; none while checking
  std::wstring fileFigures;              // "1.2 MB of 3.4 MB"; empty while nothing is known
  std::wstring runAmount;                // "1.2 GB of 3.4 GB", or "3 of 10 files, 1.2 GB so far"
  std::wstring speed;                    // "8.3 MB/s"; empty until a speed is known
  std::wstring timeLeft;                 // "about 4 min left"; empty when it cannot be told

  // "1.2 GB of 3.4 GB, 8.3 MB/s, about 4 min left": the figures that are known.
  std::wstring RunFigures() const {
    std::wstring text;
    for (const std::wstring* part : {&runAmount, &speed, &timeLeft}) {
      if (part->empty()) continue;
      if (!text.empty()) text += L", ";
      text += *part;
    }
    return text;
  }

  // The total label's text, richest first: "Total: 1.2 GB of 3.4 GB, 8.3 MB/s, about 4 min left",
  // then without the speed, then the amount alone, for a label that has no room for more;
  // "Total Progress..." until a figure is known.
  std::vector<std::wstring> TotalTexts() const {
    if (RunFigures().empty()) return {L"Total Progress..."};
    std::vector<std::wstring> texts = {L"Total: " + RunFigures()};
    ProgressDetails fewer = *this;
    for (std::wstring* part : {&fewer.speed, &fewer.timeLeft}) {
      if (part->empty()) continue;
      part->clear();
      if (!fewer.RunFigures().empty()) texts.push_back(L"Total: " + fewer.RunFigures());
    }
    return texts;
  }
};

class ProgressView {
 public:
  virtual ~ProgressView() = default;

  // Shows the program's icon as the window's big and small icon.
  virtual void ShowProgramIcon() = 0;
  // Range of both progress bars: 0..maximum.
  virtual void SetProgressRange(int maximum) = 0;
  virtual void SetMessage(const std::wstring& text) = 0;
  // Comes with every SetMessage; a front end shows either.
  virtual void SetDetails(const ProgressDetails&) {}
  virtual void SetFileProgress(bool enabled, int position) = 0;
  virtual void SetTotalProgress(bool enabled, int position) = 0;
  virtual void SetAbortEnabled(bool enabled) = 0;
  // Delivers UpdaterDlg::OnTimer every `periodMs` until StopTimer.
  virtual void StartTimer(unsigned periodMs) = 0;
  virtual void StopTimer() = 0;
  // Modal message box owned by the window; returns once the player has closed it.
  virtual void ShowMessage(const std::wstring& text, MessageIcon icon) = 0;
  // How the run ended ("up to date", "aborted", "failed: ..."), told once just before Close.
  virtual void SetOutcome(const std::wstring&) {}
  // Ends the window's event loop; the window goes away.
  virtual void Close() = 0;
};
