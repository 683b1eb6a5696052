#pragma once
// The progress dialog of update mode: connects to the update server, starts one update run,
// shows its progress every 50 ms, lets the player abort, and closes once the worker has ended.
// Written once; a front end (progress_window.h) supplies the window through ProgressView.
#include <chrono>
#include <string>

#include "engine/update_manager.h"
#include "updater/progress_display.h"
#include "updater/progress_view.h"

inline constexpr unsigned kTimerPeriodMs = 50;
inline constexpr std::uint16_t kUpdateServerPort = 80;

inline constexpr const wchar_t* kNoServerMessage =
    L"Unable to connect to the update server,\n"
    L"please ensure your internet connection is turned on.";
inline constexpr const wchar_t* kFirstInstallMessage =
    L"Downloading and Installing game.\n"
    L"If this is the first time you are running the game, it will take a few minutes to download, "
    L"depending on the speed of your Internet connection.";

class UpdaterDlg {
 public:
  UpdaterDlg();
  virtual ~UpdaterDlg();
  UpdaterDlg(const UpdaterDlg&) = delete;
  UpdaterDlg& operator=(const UpdaterDlg&) = delete;

  // The front end attaches its window before OnInitDialog; the view must outlive the dialog's
  // use of it (until Close).
  void AttachView(ProgressView* view) { m_view = view; }

  void OnInitDialog();
  void OnTimer();
  // The "Abort" button, Escape and the close request.
  void OnAbort();
  void OnClose() { OnAbort(); }

  bool IsClosed() const { return m_closed; }
  // What the run came to, as the window read it when it closed (no run: UPDATE_FAILED).
  const RunOutcome& Outcome() const { return m_outcome; }
  bool IsAborting() const { return m_aborting; }

 protected:
  // The dialog's ties to the transport and the engine; tests replace them to run the logic
  // without a network.
  virtual bool ConnectServer();
  virtual void DisconnectServer();
  virtual void StartRun();
  // True when no worker exists or it has ended.
  virtual bool RunEnded();
  virtual void AbortRun();
  virtual ProgressSnapshot TakeSnapshot();
  virtual TransferRate::Clock::time_point Now();
  // What the run came to, final once it has ended.
  virtual RunOutcome RunResult();

  UpdateManager m_manager;

 private:
  void OnCancel();
  void Show(const ProgressDisplay& display);
  void ShowMessageUnlessEnding(const std::wstring& text, MessageIcon icon);

  ProgressView* m_view = nullptr;
  TransferRate m_rate;
  ProgressDisplay m_shown;  // the last frame shown; from an Abort on, the one held
  RunOutcome m_outcome;
  bool m_connected = false;
  bool m_aborting = false;
  bool m_closed = false;
};
