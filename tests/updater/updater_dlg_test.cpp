// The progress dialog's logic with a recording window and a scripted run: no network, no worker.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "updater/progress_display.h"
#include "updater/updater_dlg.h"

using testsupport::CurrentFolder;
using testsupport::TempFolder;

namespace {

// One line per call, in call order, so the tests can check what was shown and when.
class RecordingView : public ProgressView {
 public:
  void ShowProgramIcon() override { calls.push_back("icon"); }
  void SetProgressRange(int maximum) override { calls.push_back("range " + std::to_string(maximum)); }
  void SetMessage(const std::wstring& text) override {
    calls.push_back("message");
    message = text;
  }
  void SetFileProgress(bool enabled, int position) override {
    calls.push_back("file " + Bar(enabled, position));
  }
  void SetTotalProgress(bool enabled, int position) override {
    calls.push_back("total " + Bar(enabled, position));
  }
  void SetAbortEnabled(bool enabled) override {
    calls.push_back(enabled ? "abort on" : "abort off");
  }
  void StartTimer(unsigned periodMs) override {
    calls.push_back("timer " + std::to_string(periodMs));
    timerRunning = true;
  }
  void StopTimer() override {
    calls.push_back("stop timer");
    timerRunning = false;
  }
  void ShowMessage(const std::wstring& text, MessageIcon icon) override {
    calls.push_back(icon == MessageIcon::Warning ? "warning box" : "information box");
    boxes.push_back(text);
  }
  void Close() override { calls.push_back("close"); }

  static std::string Bar(bool enabled, int position) {
    return (enabled ? "on " : "off ") + std::to_string(position);
  }

  std::vector<std::string> calls;
  std::vector<std::wstring> boxes;
  std::wstring message;
  bool timerRunning = false;
};

enum class Worker { None, Running, Ended };

// The dialog with its transport and engine replaced by a script the test controls.
class ScriptedDlg : public UpdaterDlg {
 public:
  explicit ScriptedDlg(RecordingView& view) : m_view(view) { AttachView(&view); }

  bool connects = true;
  Worker worker = Worker::None;
  bool startCreatesWorker = true;
  ProgressSnapshot snapshot;
  int aborts = 0;
  int disconnects = 0;

 protected:
  bool ConnectServer() override { return connects; }
  void DisconnectServer() override {
    ++disconnects;
    m_view.calls.push_back("disconnect");
  }
  void StartRun() override {
    m_view.calls.push_back("start run");
    if (startCreatesWorker) worker = Worker::Running;
  }
  bool RunEnded() override { return worker != Worker::Running; }
  void AbortRun() override { ++aborts; }
  ProgressSnapshot TakeSnapshot() override { return snapshot; }

 private:
  RecordingView& m_view;
};

ProgressSnapshot Snapshot(std::optional<std::string> file, std::int64_t size, std::int64_t received,
                          std::int32_t total, std::int32_t done) {
  ProgressSnapshot s;
  s.currentFile = std::move(file);
  s.size = size;
  s.received = received;
  s.total = total;
  s.done = done;
  return s;
}

TEST(ProgressDisplay, SnapshotsBecomeTextAndBars) {
  struct Case {
    const char* title;
    ProgressSnapshot snapshot;
    const wchar_t* message;
    bool fileOn;
    int file;
    bool totalOn;
    int total;
  };
  const std::vector<Case> cases = {
      {"nothing yet", Snapshot(std::nullopt, -1, -1, 0, 0), L"Checking for updates...", false, 0, false, 0},
      {"kilobytes truncated", Snapshot("data/a.pak", 2048, 1536, 4, 1),
       L"Downloading data/a.pak (1k of 2k)...", true, 75, true, 25},
      {"under one kilobyte, complete", Snapshot("a", 1023, 1023, 1, 0), L"Downloading a (0k of 0k)...",
       true, 100, true, 0},
      {"no size announced", Snapshot("a", 0, 5000, 2, 1), L"Downloading a...", false, 0, true, 50},
      {"no byte yet", Snapshot("a", 4096, -1, 2, 1), L"Downloading a...", false, 0, true, 50},
      {"size not known yet", Snapshot("a", -1, 100, 2, 1), L"Downloading a...", false, 0, true, 50},
      {"nothing received", Snapshot("a", 4096, 0, 2, 1), L"Downloading a...", false, 0, true, 50},
      {"all files done", Snapshot(std::nullopt, -1, -1, 3, 3), L"Checking for updates...", false, 0, true, 100},
      {"total truncated", Snapshot(std::nullopt, -1, -1, 3, 2), L"Checking for updates...", false, 0, true, 66},
      // Past the 32-bit range: the percentage must neither overflow nor wrap.
      {"large file", Snapshot("big", 6'000'000'000, 4'500'000'000, 1, 0),
       L"Downloading big (4394531k of 5859375k)...", true, 75, true, 0},
      {"more received than announced stays at the end", Snapshot("a", 1024, 4096, 1, 0),
       L"Downloading a (4k of 1k)...", true, 100, true, 0},
      {"name bytes shown as characters", Snapshot("caf\xe9.bin", -1, -1, 1, 0), L"Downloading caf\u00e9.bin...",
       false, 0, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    const ProgressDisplay d = DescribeProgress(c.snapshot);
    EXPECT_EQ(d.message, c.message);
    EXPECT_EQ(d.fileEnabled, c.fileOn);
    EXPECT_EQ(d.filePosition, c.file);
    EXPECT_EQ(d.totalEnabled, c.totalOn);
    EXPECT_EQ(d.totalPosition, c.total);
  }
}

class UpdaterDlgTest : public testing::Test {
 protected:
  UpdaterDlgTest() : current(folder.path()) {}
  void WriteSettings(bool gamePresent) {
    testsupport::WriteFile(folder / "Settings.dat", "game=Alpha\ngame_exe=alpha.bin\n");
    if (gamePresent) testsupport::WriteFile(folder / "alpha.bin", "game");
  }

  TempFolder folder;
  CurrentFolder current;
  RecordingView view;
};

TEST_F(UpdaterDlgTest, NoServerWarnsAndStartsNoRunThenClosesAtFirstTick) {
  ScriptedDlg dlg(view);
  dlg.connects = false;
  WriteSettings(false);  // no first-install notice without a connection
  dlg.OnInitDialog();
  EXPECT_EQ(view.calls, (std::vector<std::string>{"icon", "range 100", "warning box", "timer 50"}));
  EXPECT_EQ(view.boxes, std::vector<std::wstring>{kNoServerMessage});
  EXPECT_EQ(std::wstring(kNoServerMessage),
            L"Unable to connect to the update server,\nplease ensure your internet connection is turned on.");

  view.calls.clear();
  dlg.OnTimer();
  EXPECT_EQ(view.calls, (std::vector<std::string>{"file off 0", "message", "total off 0", "disconnect",
                                                  "stop timer", "close"}));
  EXPECT_EQ(view.message, L"Checking for updates...");
  EXPECT_TRUE(dlg.IsClosed());
}

TEST_F(UpdaterDlgTest, FirstInstallNoticeComesBeforeTheRunAndOnlyWhenTheGameIsMissing) {
  struct Case {
    const char* title;
    bool settings;
    bool gamePresent;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"game missing", true, false, {"icon", "range 100", "information box", "start run", "timer 50"}},
      {"game installed", true, true, {"icon", "range 100", "start run", "timer 50"}},
      // The worker reports unreadable settings itself; the notice would be a guess.
      {"no settings", false, false, {"icon", "range 100", "start run", "timer 50"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    std::filesystem::remove(folder / "Settings.dat");
    std::filesystem::remove(folder / "alpha.bin");
    if (c.settings) WriteSettings(c.gamePresent);
    view.calls.clear();
    view.boxes.clear();
    ScriptedDlg dlg(view);
    dlg.OnInitDialog();
    EXPECT_EQ(view.calls, c.calls);
    if (!view.boxes.empty()) {
      EXPECT_EQ(view.boxes.front(),
                L"Downloading and Installing game.\nIf this is the first time you are running the game, it "
                L"will take a few minutes to download, depending on the speed of your Internet connection.");
    }
  }
}

TEST_F(UpdaterDlgTest, TicksShowProgressUntilTheWorkerEndsThenShowTheLastStateAndClose) {
  ScriptedDlg dlg(view);
  dlg.OnInitDialog();
  view.calls.clear();

  dlg.snapshot = Snapshot("data/a.pak", 2048, 1536, 4, 1);
  dlg.OnTimer();
  // The file bar is set before the message line, the total bar after it.
  EXPECT_EQ(view.calls, (std::vector<std::string>{"file on 75", "message", "total on 25"}));
  EXPECT_EQ(view.message, L"Downloading data/a.pak (1k of 2k)...");
  EXPECT_FALSE(dlg.IsClosed());

  // The worker ends between two ticks: the next tick still shows its final state.
  dlg.snapshot = Snapshot(std::nullopt, -1, -1, 4, 4);
  dlg.worker = Worker::Ended;
  view.calls.clear();
  dlg.OnTimer();
  EXPECT_EQ(view.calls, (std::vector<std::string>{"file off 0", "message", "total on 100", "disconnect",
                                                  "stop timer", "close"}));
  EXPECT_EQ(dlg.disconnects, 1);

  // A tick already queued when the dialog closed does nothing.
  view.calls.clear();
  dlg.OnTimer();
  EXPECT_TRUE(view.calls.empty());
}

TEST_F(UpdaterDlgTest, WorkerThatCouldNotBeCreatedClosesAtFirstTick) {
  ScriptedDlg dlg(view);
  dlg.startCreatesWorker = false;
  dlg.OnInitDialog();
  dlg.OnTimer();
  EXPECT_TRUE(dlg.IsClosed());
}

TEST_F(UpdaterDlgTest, AbortWithoutARunningWorkerClosesAtOnce) {
  for (Worker worker : {Worker::None, Worker::Ended}) {
    SCOPED_TRACE(worker == Worker::None ? "no worker" : "worker ended, no tick saw it");
    RecordingView v;
    ScriptedDlg dlg(v);
    dlg.OnInitDialog();
    dlg.worker = worker;
    v.calls.clear();
    dlg.OnAbort();
    EXPECT_EQ(v.calls, (std::vector<std::string>{"disconnect", "stop timer", "close"}));
    EXPECT_EQ(dlg.aborts, 0);
    EXPECT_TRUE(dlg.IsClosed());
  }
}

TEST_F(UpdaterDlgTest, AbortWithARunningWorkerKeepsTickingUntilItHasEnded) {
  ScriptedDlg dlg(view);
  dlg.OnInitDialog();
  view.calls.clear();

  dlg.OnAbort();
  EXPECT_EQ(dlg.aborts, 1);
  EXPECT_TRUE(dlg.IsAborting());
  EXPECT_FALSE(dlg.IsClosed());
  EXPECT_EQ(dlg.disconnects, 0);  // the worker may still use the connection
  EXPECT_EQ(view.calls, std::vector<std::string>{"abort off"});
  EXPECT_TRUE(view.timerRunning);

  // Escape or the close request while aborting asks nothing more of the worker.
  dlg.OnClose();
  dlg.OnAbort();
  EXPECT_EQ(dlg.aborts, 1);

  // The window keeps showing progress while the worker winds down.
  dlg.snapshot = Snapshot("b.bin", 4096, 1024, 2, 0);
  view.calls.clear();
  dlg.OnTimer();
  EXPECT_EQ(view.calls, (std::vector<std::string>{"file on 25", "message", "total on 0"}));
  EXPECT_FALSE(dlg.IsClosed());

  dlg.worker = Worker::Ended;
  dlg.OnTimer();
  EXPECT_TRUE(dlg.IsClosed());
  EXPECT_EQ(dlg.disconnects, 1);
}

}  // namespace
