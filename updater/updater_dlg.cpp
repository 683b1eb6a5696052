#include "updater/updater_dlg.h"

#include "common/files.h"
#include "common/run_log.h"
#include "common/screen_text.h"
#include "common/text.h"
#include "data/settings.h"
#include "transport/server_address.h"
#include "transport/server_connection.h"
#include "updater/termination.h"
#include "updater/progress_display.h"

namespace {

// The update server as the log names it: the publisher's address, nothing of the player's.
std::string ServerForLog() {
  const ServerAddress address = GetUpdateServerAddress();
  std::string text = std::string(address.secure ? "https://" : "http://") + ToNarrow(address.host);
  if (address.port) text += ":" + std::to_string(*address.port);
  return text;
}

}  // namespace

UpdaterDlg::UpdaterDlg() = default;

UpdaterDlg::~UpdaterDlg() {
  // The engine must not outlive a run it still drives; normally the worker has ended already.
  if (!RunEnded()) {
    AbortRun();
    m_manager.WaitForWorker();
  }
}

void UpdaterDlg::OnInitDialog() {
  m_view->ShowProgramIcon();
  m_view->SetProgressRange(kProgressMaximum);

  m_connected = ConnectServer();
  LogStep("update server " + ServerForLog() + (m_connected ? "" : ": cannot connect"));
  if (!m_connected) {
    ShowMessageUnlessEnding(kNoServerMessage, MessageIcon::Warning);
  } else {
    Settings settings;
    if (settings.Load() && !FileExists(settings.GetValue(L"game_exe"))) {
      ShowMessageUnlessEnding(kFirstInstallMessage, MessageIcon::Information);
    }
    // Asked to end before the run began: none is started, and the first tick closes the dialog.
    if (!TerminationRequested()) StartRun();
  }
  m_view->StartTimer(kTimerPeriodMs);
}

void UpdaterDlg::ShowMessageUnlessEnding(const std::wstring& text, MessageIcon icon) {
  // No run is under way while the message waits for the player: a request to end the Updater
  // (Ctrl-C at the prompt) ends it there and then.
  const TerminationAtOnce atOnce;
  if (!TerminationRequested()) m_view->ShowMessage(text, icon);
}

void UpdaterDlg::OnTimer() {
  if (m_closed) return;
  // The system asked the Updater to end: the run stops as Abort stops it.
  if (TerminationRequested() && !m_aborting) OnAbort();
  if (m_closed) return;
  const bool ended = RunEnded();
  if (m_aborting) {
    // The figures stay where the Abort found them: a file given up on is no progress.
    Show(DescribeStopped(m_shown, ended ? L"Aborted" : L"Aborting..."));
  } else {
    const ProgressSnapshot snapshot = TakeSnapshot();
    m_rate.Add(Now(), snapshot.bytesDone);
    // The run's final state is shown once more before the dialog closes (without a server there
    // was no run to finish).
    Show(ended && m_connected ? DescribeEnded(snapshot) : DescribeProgress(snapshot, m_rate.BytesPerSecond()));
  }
  if (ended) OnCancel();
}

void UpdaterDlg::Show(const ProgressDisplay& display) {
  m_shown = display;
  m_view->SetFileProgress(display.fileEnabled, display.filePosition);
  m_view->SetMessage(display.message);
  m_view->SetDetails(display.details);
  m_view->SetTotalProgress(display.totalEnabled, display.totalPosition);
}

void UpdaterDlg::OnAbort() {
  if (m_closed) return;
  if (RunEnded()) {
    OnCancel();
    return;
  }
  if (m_aborting) return;
  // The window keeps ticking and repainting while the worker winds down; the tick that sees it
  // ended closes the dialog, so the result code is final when the entry reads it.
  m_aborting = true;
  AbortRun();
  m_view->SetAbortEnabled(false);
  Show(DescribeStopped(m_shown, L"Aborting..."));
}

void UpdaterDlg::OnCancel() {
  DisconnectServer();
  m_view->StopTimer();
  m_closed = true;
  // The run has ended (or never started): its outcome is final, and the entry acts on its code.
  m_outcome = RunResult();
  g_updateResult = m_outcome.code;
  const std::wstring outcome = DescribeOutcome(m_outcome, m_connected);
  LogStep("outcome: " + ToUtf8(outcome) + " (code " + std::to_string(m_outcome.code) + ")");
  m_view->SetOutcome(outcome);
  m_view->Close();
}

bool UpdaterDlg::ConnectServer() {
  return ConnectToServer(GetServerConnection(), kUpdateServerPort, REQUEST_CONTEXT) == Success;
}

void UpdaterDlg::DisconnectServer() { DisconnectFromServer(GetServerConnection()); }

void UpdaterDlg::StartRun() { m_manager.StartUpdate(); }

bool UpdaterDlg::RunEnded() { return !m_manager.HasWorker() || !m_manager.IsWorkerRunning(); }

void UpdaterDlg::AbortRun() { m_manager.RequestAbort(); }

ProgressSnapshot UpdaterDlg::TakeSnapshot() { return m_manager.TakeSnapshot(); }

TransferRate::Clock::time_point UpdaterDlg::Now() { return TransferRate::Clock::now(); }

RunOutcome UpdaterDlg::RunResult() { return m_manager.Outcome(); }
