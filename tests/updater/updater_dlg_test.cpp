// The progress dialog's logic with a recording window and a scripted run: no network, no worker.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "engine/file_place.h"
#include "updater/progress_display.h"
#include "updater/updater_dlg.h"

using testsupport::CurrentFolder;
using testsupport::TempFolder;

namespace {

// One line per call, in call order, so the tests can check what was shown and when.
class RecordingView : public ProgressView {
 public:
  // Each override appends one short line to `calls`, so a test can compare the whole sequence of
  // view calls made by one dialog step against a literal list.
  void ShowProgramIcon() override { calls.push_back("icon"); }
  // The dialog sets a range of 100 in every OnInitDialog the tests check, so bar positions read as
  // percentages.
  void SetProgressRange(int maximum) override { calls.push_back("range " + std::to_string(maximum)); }
  // Only a marker goes into `calls`, so order checks do not depend on the wording; `message` keeps
  // the last text for the tests that check it.
  void SetMessage(const std::wstring& text) override {
    calls.push_back("message");
    message = text;
  }
  // Not in `calls`: every SetMessage brings it, and the call order is the Windows dialog's.
  void SetDetails(const ProgressDetails& shown) override { details = shown; }
  // Not recorded in `calls` either; the outcome test expects it to stay empty after OnInitDialog
  // and to be set by the tick that closes the dialog.
  void SetOutcome(const std::wstring& text) override { outcome = text; }
  void SetFileProgress(bool enabled, int position) override {
    calls.push_back("file " + Bar(enabled, position));
  }
  void SetTotalProgress(bool enabled, int position) override {
    calls.push_back("total " + Bar(enabled, position));
  }
  void SetAbortEnabled(bool enabled) override {
    calls.push_back(enabled ? "abort on" : "abort off");
  }
  // `timerRunning` follows StartTimer and StopTimer, so a test can see that aborting leaves the
  // timer running until the worker has ended.
  void StartTimer(unsigned periodMs) override {
    calls.push_back("timer " + std::to_string(periodMs));
    timerRunning = true;
  }
  void StopTimer() override {
    calls.push_back("stop timer");
    timerRunning = false;
  }
  // Boxes are kept in the order they were shown. Only the icon goes into `calls`, so "warning box"
  // and "information box" can be told apart in the call order.
  void ShowMessage(const std::wstring& text, MessageIcon icon) override {
    calls.push_back(icon == MessageIcon::Warning ? "warning box" : "information box");
    boxes.push_back(text);
  }
  void Close() override { calls.push_back("close"); }

  // Static, so the run-figures test can build the expected last call the same way, for example
  // Bar(true, 35) gives "on 35".
  static std::string Bar(bool enabled, int position) {
    return (enabled ? "on " : "off ") + std::to_string(position);
  }

  std::vector<std::string> calls;
  std::vector<std::wstring> boxes;
  std::wstring message;
  ProgressDetails details;
  std::wstring outcome;
  bool timerRunning = false;
};

// RunEnded treats None like Ended: a dialog whose worker was never created ends at its first tick,
// just as one whose worker has finished.
enum class Worker { None, Running, Ended };

// The dialog with its transport and engine replaced by a script the test controls.
class ScriptedDlg : public UpdaterDlg {
 public:
  // The dialog and the scripted overrides share one view, so "start run" and "disconnect" fall
  // between the view's own calls in true order. The view must outlive the dialog.
  explicit ScriptedDlg(RecordingView& view) : m_view(view) { AttachView(&view); }

  // Each public field is a knob the test sets before or between calls; the overrides below only
  // read them or count into them.
  bool connects = true;
  Worker worker = Worker::None;
  bool startCreatesWorker = true;
  ProgressSnapshot snapshot;
  // The clock starts at the epoch and moves only when a test adds to `now`, so speeds come from
  // exact, known intervals.
  TransferRate::Clock::time_point now{};
  // This is the code RunResult reports at the closing tick; the outcome test sets it case by case.
  int result = UPDATE_FAILED;
  PlacedFiles installed;
  int aborts = 0;
  int disconnects = 0;

 protected:
  // With `connects` false, the no-server test expects no "start run" call, only the warning box
  // and the timer.
  bool ConnectServer() override { return connects; }
  void DisconnectServer() override {
    ++disconnects;
    m_view.calls.push_back("disconnect");
  }
  void StartRun() override {
    m_view.calls.push_back("start run");
    // With `startCreatesWorker` false, `worker` stays None, so the first tick already finds the
    // run ended.
    if (startCreatesWorker) worker = Worker::Running;
  }
  bool RunEnded() override { return worker != Worker::Running; }
  void AbortRun() override { ++aborts; }
  ProgressSnapshot TakeSnapshot() override { return snapshot; }
  TransferRate::Clock::time_point Now() override { return now; }
  // Builds the outcome from the scripted code and PlacedFiles. For example, {1, 512} is expected
  // to read "installed 1 file, 512 B".
  RunOutcome RunResult() override {
    RunOutcome outcome;
    outcome.code = result;
    outcome.installedFiles = installed.files;
    outcome.installedBytes = installed.bytes;
    return outcome;
  }

 private:
  RecordingView& m_view;
};

// A size or received count of -1 means not known yet, and a missing file name means no file is
// under way; `total` and `done` count files.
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

// Traced example: 1536 of 2048 bytes gives 1536*100/2048 = 75 for the file bar, and 1 of 4 files
// gives 25 for the total bar. The kilobyte figures truncate: 1536/1024 = 1 and 2048/1024 = 2. A
// size or received count that is zero or negative turns the file bar off and drops the figures.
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
      // A name from the network must not reach a terminal as an escape sequence.
      {"control characters", Snapshot("a\x1b]0;x\x07" "b\tc\x7f", -1, -1, 1, 0), L"Downloading a?]0;x?b?c?...",
       false, 0, true, 0},
  };
  // SCOPED_TRACE puts the case title into each failure message, so one failing case does not hide
  // the others.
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

// `folder` is declared before `current`, so it is constructed first and its path exists when
// `current` makes it the working folder. The dialog reads Settings.dat relative to that folder.
class UpdaterDlgTest : public testing::Test {
 protected:
  UpdaterDlgTest() : current(folder.path()) {}
  // Settings.dat names alpha.bin as the game's executable; writing alpha.bin too is what makes the
  // game count as installed.
  void WriteSettings(bool gamePresent) {
    testsupport::WriteFile(folder / "Settings.dat", "game=Alpha\ngame_exe=alpha.bin\n");
    if (gamePresent) testsupport::WriteFile(folder / "alpha.bin", "game");
  }

  TempFolder folder;
  CurrentFolder current;
  RecordingView view;
};

// No connection means no run: with `worker` still None, the first tick shows the empty state once,
// then disconnects, stops the timer and closes.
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
    // Removing a file that does not exist just returns false, so each case starts from a folder
    // holding only what it writes.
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

  // From here on the worker is Running, since OnInitDialog's StartRun set it.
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
  // After closing, the dialog ignores a tick; no view call may follow.
  dlg.OnTimer();
  EXPECT_TRUE(view.calls.empty());
}

// StartRun ran but made no worker, so RunEnded is true at the first tick and the dialog closes.
TEST_F(UpdaterDlgTest, WorkerThatCouldNotBeCreatedClosesAtFirstTick) {
  ScriptedDlg dlg(view);
  dlg.startCreatesWorker = false;
  dlg.OnInitDialog();
  dlg.OnTimer();
  EXPECT_TRUE(dlg.IsClosed());
}

TEST_F(UpdaterDlgTest, AbortWithoutARunningWorkerClosesAtOnce) {
  // Each pass gets its own view and dialog, so the call list and counters start empty. The dialog
  // must close without asking a worker to abort, because none is running.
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

// Before the abort, the file bar shows 1024/4096 = 25 and the total bar 0 of 2 files = 0; after
// it, the bars keep those values.
TEST_F(UpdaterDlgTest, AbortWithARunningWorkerKeepsTickingUntilItHasEnded) {
  ScriptedDlg dlg(view);
  dlg.OnInitDialog();
  dlg.snapshot = Snapshot("b.bin", 4096, 1024, 2, 0);
  dlg.OnTimer();
  view.calls.clear();

  dlg.OnAbort();
  EXPECT_EQ(dlg.aborts, 1);
  // While aborting, the disconnect waits for the worker to end, because the worker may still be
  // using the connection.
  EXPECT_TRUE(dlg.IsAborting());
  EXPECT_FALSE(dlg.IsClosed());
  EXPECT_EQ(dlg.disconnects, 0);  // the worker may still use the connection
  // The figures of the moment stay, and the window says it is stopping.
  EXPECT_EQ(view.calls, (std::vector<std::string>{"abort off", "file on 25", "message", "total on 0"}));
  EXPECT_EQ(view.message, L"Aborting...");
  EXPECT_EQ(view.details.activity, L"Aborting...");
  EXPECT_FALSE(view.details.fileName);
  EXPECT_TRUE(view.timerRunning);

  // Escape or the close request while aborting asks nothing more of the worker.
  dlg.OnClose();
  dlg.OnAbort();
  EXPECT_EQ(dlg.aborts, 1);

  // The window keeps ticking while the worker winds down; what the worker does then (a file it
  // gives up on counts as ended) is no progress, and the bars stay where they were.
  dlg.snapshot = Snapshot(std::nullopt, -1, -1, 2, 2);
  view.calls.clear();
  dlg.OnTimer();
  EXPECT_EQ(view.calls, (std::vector<std::string>{"file on 25", "message", "total on 0"}));
  EXPECT_FALSE(dlg.IsClosed());

  dlg.worker = Worker::Ended;
  view.calls.clear();
  // This closing tick shows "Aborted" in place of "Aborting...", then disconnects once.
  dlg.OnTimer();
  EXPECT_EQ(view.calls, (std::vector<std::string>{"file on 25", "message", "total on 0", "disconnect", "stop timer",
                                                  "close"}));
  EXPECT_EQ(view.message, L"Aborted");
  EXPECT_TRUE(dlg.IsClosed());
  EXPECT_EQ(dlg.disconnects, 1);
}

// 64-bit constants, so products such as 5000 * GB (over 5 * 10^12) do not overflow as they would
// in int.
constexpr std::int64_t KB = 1024, MB = 1024 * KB, GB = 1024 * MB;

// The expected texts set the rules: under 1000 of a unit, bytes are whole numbers; from 1000 on,
// the next unit is used with one decimal below 10 of it, so 1536 reads "1.5 KB" and 10*KB-1 rounds
// to "10 KB".
TEST(ProgressDisplay, SizesAndTimesReadAsAPlayerExpects) {
  const std::vector<std::pair<std::int64_t, const wchar_t*>> sizes = {
      {-5, L"0 B"},         {0, L"0 B"},           {999, L"999 B"},       {1000, L"1.0 KB"},
      {1536, L"1.5 KB"},    {10 * KB - 1, L"10 KB"}, {999 * KB, L"999 KB"}, {1000 * KB, L"1.0 MB"},
      {291 * MB, L"291 MB"}, {1229 * MB, L"1.2 GB"}, {5000 * GB, L"5000 GB"}};
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(FormatSize(bytes), text) << bytes;

  // The expected texts show seconds rounded upward to tens (41 s reads "about 50 s") and minutes
  // giving way to hours and then days. Beyond 99 days the estimate is capped.
  const std::vector<std::pair<double, const wchar_t*>> times = {
      {0, L"a few seconds left"},          {9.9, L"a few seconds left"},
      {10, L"about 10 s left"},            {41, L"about 50 s left"},
      {55, L"about 1 min left"},           {4 * 60 + 10, L"about 4 min left"},
      {59 * 60 + 40, L"about 1 h left"},   {2 * 3600 + 5 * 60, L"about 2 h 5 min left"},
      {23 * 3600 + 59 * 60, L"about 23 h 59 min left"}, {24 * 3600, L"about 1 day left"},
      {12 * 86400 + 3000, L"about 12 days left"}, {400 * 86400.0, L"more than 99 days left"}};
  for (const auto& [seconds, text] : times) EXPECT_EQ(FormatTimeLeft(seconds), text) << seconds;
}

// What the GTK window and the terminal show of a long download, tick by tick through the dialog.
TEST_F(UpdaterDlgTest, RunFiguresShowBytesSpeedAndTimeLeftWhenTheSizesAreKnown) {
  struct Case {
    const char* title;
    ProgressSnapshot snapshot;
    // Two ticks 2 s apart whose bytesDone differ by speed*2 give exactly that speed; with only one
    // tick, no speed is shown.
    double speed;  // bytes per second over the two ticks; negative: only one tick
    const wchar_t* fileFigures;
    const wchar_t* runFigures;
    int total;  // the total bar's position
  };
  // Files counted come first, then bytes. `complete` says whether bytesTotal covers every file;
  // the cases show it switches the total bar from files done to bytes done.
  auto run = [](std::int32_t total, std::int32_t done, std::int64_t bytesDone, std::int64_t bytesTotal,
                bool complete, std::int64_t size = -1, std::int64_t received = -1) {
    ProgressSnapshot s = Snapshot("big.pak", size, received, total, done);
    s.bytesDone = bytesDone;
    s.bytesTotal = bytesTotal;
    s.bytesTotalComplete = complete;
    return s;
  };
  // Traced example for "sizes known": 1229 MB of 3482 MB gives 35 on the total bar, and
  // (3482-1229) MB at 8.3 MB/s is about 271 s, shown as "about 5 min". In "hours left", 750,000 KB
  // at 100 KB/s is 7500 s, which reads "2 h 5 min".
  const std::vector<Case> cases = {
      {"sizes known", run(3, 1, 1229 * MB, 3482 * MB, true, 400 * MB, 100 * MB), 8.3 * MB, L"100 MB of 400 MB",
       L"1.2 GB of 3.4 GB, 8.3 MB/s, about 5 min left", 35},
      {"sizes known, first tick: no speed yet", run(1, 0, 10 * KB, 3482 * MB, true, 3482 * MB, 10 * KB), -1,
       L"10 KB of 3.4 GB", L"10 KB of 3.4 GB", 0},
      {"sizes unknown: files counted", run(10, 3, 50 * MB, 30 * MB, false), 1 * MB, L"",
       L"3 of 10 files, 50 MB so far, 1.0 MB/s", 30},
      {"mixed: this file's size known, later ones not", run(4, 1, 3 * MB, 3 * MB, false, 2 * MB, 1 * MB), 300 * KB,
       L"1.0 MB of 2.0 MB", L"1 of 4 files, 3.0 MB so far, 300 KB/s", 25},
      {"no size announced for this file", run(2, 1, 7 * MB, 4 * MB, false, 0, 3 * MB), 1 * MB, L"3.0 MB",
       L"1 of 2 files, 7.0 MB so far, 1.0 MB/s", 50},
      {"stalled: no time left is guessed", run(1, 0, 200 * MB, 1 * GB, true, 1 * GB, 200 * MB), 0,
       L"200 MB of 1.0 GB", L"200 MB of 1.0 GB, 0 B/s", 19},
      {"a few bytes a second", run(1, 0, 100, 1 * GB, true, 1 * GB, 100), 10, L"100 B of 1.0 GB",
       L"100 B of 1.0 GB, 10 B/s, more than 99 days left", 0},
      {"days left", run(1, 0, 1 * GB, 101 * GB, true, 101 * GB, 1 * GB), 100 * KB, L"1.0 GB of 101 GB",
       L"1.0 GB of 101 GB, 100 KB/s, about 12 days left", 0},
      {"hours left", run(1, 0, 1 * GB, 1 * GB + 7500 * 100 * KB, true, 2 * GB, 1 * GB), 100 * KB,
       L"1.0 GB of 2.0 GB", L"1.0 GB of 1.7 GB, 100 KB/s, about 2 h 5 min left", 58},
      {"gigabytes a second", run(2, 1, 10 * GB, 11 * GB, true, 5 * GB, 4 * GB), 2.0 * GB, L"4.0 GB of 5.0 GB",
       L"10 GB of 11 GB, 2.0 GB/s, a few seconds left", 90},
      {"all bytes in", run(2, 2, 3482 * MB, 3482 * MB, true), 1 * MB, L"", L"3.4 GB of 3.4 GB, 1.0 MB/s, a few seconds left", 100},
      {"nothing counted yet", run(0, 0, 0, 0, false), -1, L"", L"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    RecordingView v;
    ScriptedDlg dlg(v);
    dlg.OnInitDialog();
    dlg.worker = Worker::Running;
    if (c.speed >= 0) {
      dlg.snapshot = c.snapshot;
      // The first tick sees the bytes from 2 s earlier; the cast truncates, which for these speeds
      // loses less than one byte.
      dlg.snapshot.bytesDone -= static_cast<std::int64_t>(c.speed * 2);
      dlg.OnTimer();
      dlg.now += std::chrono::seconds(2);
    }
    dlg.snapshot = c.snapshot;
    v.calls.clear();
    dlg.OnTimer();
    EXPECT_EQ(v.details.fileName, std::optional<std::wstring>(L"big.pak"));
    EXPECT_EQ(v.details.fileFigures, c.fileFigures);
    EXPECT_EQ(v.details.RunFigures(), c.runFigures);
    // The worker is still Running, so the last call is the total bar rather than close. The bar is
    // on only when files are counted.
    EXPECT_EQ(v.calls.back(), "total " + RecordingView::Bar(c.snapshot.total > 0, c.total));
  }
}

// The 30 s before the first byte are spent waiting for the listing, not transferring. After those
// two samples alone, no rate is given yet.
TEST(TransferRate, SmoothsOverAFewSecondsAndFallsToZeroWhenTheTransferStalls) {
  TransferRate rate;
  TransferRate::Clock::time_point t{};
  rate.Add(t, 0);  // still waiting for the listing: not transfer time
  t += std::chrono::seconds(30);
  rate.Add(t, 1 * MB);
  EXPECT_FALSE(rate.BytesPerSecond());
  std::int64_t bytes = 1 * MB;
  for (int tick = 0; tick < 100; ++tick) {  // 5 s at 2 MB/s in 50 ms ticks
    t += std::chrono::milliseconds(50);
    // 2*MB/20 truncates to 104857 bytes a tick, and 20 ticks a second make about 2 MB/s, well
    // within the 0.01 MB tolerance.
    bytes += 2 * MB / 20;
    rate.Add(t, bytes);
  }
  EXPECT_NEAR(*rate.BytesPerSecond(), 2.0 * MB, 0.01 * MB);
  // One burst does not make the speed jump: the window still holds the seconds before it.
  t += std::chrono::milliseconds(50);
  bytes += 1 * MB;
  rate.Add(t, bytes);
  EXPECT_LT(*rate.BytesPerSecond(), 2.3 * MB);
  // 110 ticks of 50 ms are 5.5 s with no new bytes, after which the smoothed rate must be exactly
  // zero, not a small leftover value.
  for (int tick = 0; tick < 110; ++tick) rate.Add(t += std::chrono::milliseconds(50), bytes);
  EXPECT_EQ(*rate.BytesPerSecond(), 0.0);
}

TEST_F(UpdaterDlgTest, TheLastThingTheWindowHearsIsHowTheRunEnded) {
  struct Case {
    const char* title;
    bool connects;
    int result;
    const wchar_t* outcome;
    // Installed files and bytes default to none; the 5000 bytes over 141 MB in one case do not
    // show in "141 MB".
    PlacedFiles installed = {};
  };
  const std::vector<Case> cases = {
      {"done, nothing to do", true, UPDATE_DONE, L"up to date"},
      {"done, installed", true, UPDATE_DONE, L"installed 320 files, 141 MB", {320, 141 * 1024 * 1024 + 5000}},
      {"done, one file", true, UPDATE_DONE, L"installed 1 file, 512 B", {1, 512}},
      {"aborted", true, UPDATE_ABORTED, L"aborted"},
      {"staged", true, UPDATE_STAGED, L"a new Updater was downloaded and takes over"},
      {"game running", true, UPDATE_GAME_RUNNING, L"failed: the game is running"},
      {"network", true, UPDATE_NO_CONNECTION, L"failed: no connection to the update server"},
      {"failed", true, UPDATE_FAILED, L"failed"},
      {"no server", false, UPDATE_FAILED, L"failed: cannot connect to the update server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    RecordingView v;
    ScriptedDlg dlg(v);
    // `connects` alone separates "no server" from "failed": both report UPDATE_FAILED, but only a
    // failed connection names the server in the outcome.
    dlg.connects = c.connects;
    dlg.result = c.result;
    dlg.installed = c.installed;
    dlg.OnInitDialog();
    EXPECT_TRUE(v.outcome.empty());
    dlg.worker = Worker::Ended;
    dlg.OnTimer();
    EXPECT_TRUE(dlg.IsClosed());
    EXPECT_EQ(v.outcome, c.outcome);
    // The last frame names no file and no speed: the run is over.
    EXPECT_EQ(v.details.activity, c.connects ? L"Finished" : L"Checking for updates...");
    EXPECT_FALSE(v.details.fileName);
    EXPECT_TRUE(v.details.speed.empty());
  }
}

}  // namespace
