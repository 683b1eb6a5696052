// The progress dialog on a terminal: one status line on standard error, Escape to abort (and
// Ctrl-C, which also ends the Updater with code 2).
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include "common/screen_text.h"
#include "updater/status_line.h"
#include "updater/progress_window_posix.h"
#include "updater/termination.h"
#include "updater/termination_posix.h"

namespace {

using Clock = std::chrono::steady_clock;

// Plain lines (standard error not a terminal) come at most this often, so logs stay readable.
constexpr auto kPlainLinePeriod = std::chrono::seconds(2);
// The narrowest terminal the status line is laid out for; narrower ones get it cut.
constexpr int kNarrowestTerminal = 20;

// Standard input, when it is a terminal, in non-canonical mode without echo so that a single
// Escape is seen at once; Ctrl-C still raises SIGINT, a request to end the Updater
// (updater/termination.h). The saved mode is restored on destruction, and by a request that ends
// the process at once.
class RawInput {
 public:
  // Only the terminal's foreground job may change its mode; a job in the background would be
  // stopped for trying.
  RawInput() : m_terminal(isatty(STDIN_FILENO) == 1 && tcgetpgrp(STDIN_FILENO) == getpgrp()) {}
  ~RawInput() { Leave(); }
  RawInput(const RawInput&) = delete;
  RawInput& operator=(const RawInput&) = delete;

  bool IsTerminal() const { return m_terminal; }
  void Enter() {
    if (!m_terminal || m_raw || tcgetattr(STDIN_FILENO, &m_saved) != 0) return;
    termios raw = m_saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    RestoreOnTermination(&m_saved);
    m_raw = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
    if (!m_raw) RestoreOnTermination(nullptr);
  }
  void Leave() {
    if (m_raw) tcsetattr(STDIN_FILENO, TCSANOW, &m_saved);
    m_raw = false;
    RestoreOnTermination(nullptr);
  }
  // True when the keys waiting on standard input are a lone Escape.
  bool EscapePressed() {
    if (!m_raw) return false;
    unsigned char keys[16];
    const ssize_t count = read(STDIN_FILENO, keys, sizeof keys);
    return count == 1 && keys[0] == 0x1B;
  }

 private:
  const bool m_terminal;
  bool m_raw = false;
  termios m_saved = {};
};

volatile sig_atomic_t g_resized = 0;

void OnResize(int) { g_resized = 1; }

// A window size change redraws the status line at the new width.
class ResizeGuard {
 public:
  ResizeGuard() {
    g_resized = 0;
    struct sigaction action = {};
    action.sa_handler = OnResize;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the wait wakes up and redraws at once
    m_installed = sigaction(SIGWINCH, &action, &m_previous) == 0;
  }
  ~ResizeGuard() {
    if (m_installed) sigaction(SIGWINCH, &m_previous, nullptr);
  }
  ResizeGuard(const ResizeGuard&) = delete;
  ResizeGuard& operator=(const ResizeGuard&) = delete;

 private:
  struct sigaction m_previous = {};
  bool m_installed = false;
};

// Columns of standard error's terminal; 80 when it does not say.
int TerminalColumns() {
  winsize size = {};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

class TextProgressView final : public ProgressView {
 public:
  explicit TextProgressView(UpdaterDlg& dialog)
      : m_dialog(dialog), m_terminalOutput(isatty(STDERR_FILENO) == 1) {}

  void Run() {
    ResizeGuard resize;
    if (m_terminalOutput) m_columns = TerminalColumns();
    m_dialog.AttachView(this);
    m_dialog.OnInitDialog();
    m_input.Enter();
    while (!m_closed) {
      Wait();
      // Ctrl-C, a termination or a hang-up stops the run as Escape does; the entry then ends with
      // code 2 and starts nothing.
      if (TerminationRequested() || m_input.EscapePressed()) m_dialog.OnAbort();
      if (g_resized) {
        g_resized = 0;
        Resize();
      }
      if (m_timerRunning && Clock::now() >= m_nextTick) {
        m_nextTick = Clock::now() + m_period;
        m_dialog.OnTimer();
        Draw();
      }
    }
    m_input.Leave();
    EndLine();
    if (!m_outcome.empty()) Write(L"Update: " + m_outcome + L"\n");
  }

  void ShowProgramIcon() override {}
  void SetProgressRange(int maximum) override { m_maximum = maximum; }
  void SetMessage(const std::wstring&) override {}  // SetDetails says it with the figures
  void SetDetails(const ProgressDetails& details) override {
    m_details = details;
    m_hasDetails = true;
  }
  void SetFileProgress(bool, int) override {}  // the line has room for one bar: the total's
  void SetTotalProgress(bool enabled, int position) override {
    m_totalEnabled = enabled;
    m_totalPosition = position;
  }
  void SetAbortEnabled(bool) override {}
  void StartTimer(unsigned periodMs) override {
    m_period = std::chrono::milliseconds(periodMs);
    m_nextTick = Clock::now() + m_period;
    m_timerRunning = true;
  }
  void StopTimer() override { m_timerRunning = false; }
  void ShowMessage(const std::wstring& text, MessageIcon icon) override {
    EndLine();
    m_input.Leave();
    ShowMessageBox(text, icon);
  }
  void SetOutcome(const std::wstring& text) override { m_outcome = CleanForScreen(text); }
  void Close() override {
    m_closed = true;
    // The last state shown before closing must be on screen or in the log.
    Draw(true);
  }

 private:
  void Wait() {
    const auto now = Clock::now();
    auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(m_nextTick - now);
    if (!m_timerRunning) timeout = m_period;
    if (timeout.count() < 0) timeout = std::chrono::milliseconds(0);
    pollfd input = {STDIN_FILENO, POLLIN, 0};
    // Returns early on a key, on Ctrl-C or on a size change (EINTR).
    poll(&input, m_input.IsTerminal() ? 1 : 0, static_cast<int>(timeout.count()));
  }

  // The terminal has rewrapped the line we drew to its new width (terminals that reflow, as
  // most do now, keep the cursor after its end): go back to its first row and draw it anew.
  void Resize() {
    const int columns = TerminalColumns();
    if (columns == m_columns) return;
    m_columns = columns;
    if (m_lineOpen && m_shownColumns > 0) {
      const int rowsAbove = (m_shownColumns - 1) / columns;
      std::string up = "\r";
      if (rowsAbove > 0) up += "\033[" + std::to_string(rowsAbove) + "A";
      std::fputs((up + "\033[J").c_str(), stderr);
      m_shown.clear();
      m_shownColumns = 0;
    }
    Draw();
  }

  void Draw(bool final = false) {
    if (!m_hasDetails) return;
    // One column stays free: writing into the last one leaves some terminals waiting to wrap.
    const int columns = m_terminalOutput ? std::max(m_columns, kNarrowestTerminal) - 1 : 0;
    const std::wstring line = StatusLine(m_details, m_totalEnabled, m_totalPosition, m_maximum, columns);
    if (m_terminalOutput) {
      if (line == m_shown) return;
      Write(L"\r\033[K" + line);
      m_lineOpen = true;
      m_shownColumns = TerminalColumnsOf(line);
    } else {
      const auto now = Clock::now();
      if (line == m_shown || (!final && now - m_lastPlainLine < kPlainLinePeriod)) return;
      Write(line + L"\n");
      m_lastPlainLine = now;
    }
    m_shown = line;
  }

  static void Write(const std::wstring& text) {
    const std::string utf8 = ToUtf8(text);
    std::fwrite(utf8.data(), 1, utf8.size(), stderr);
    std::fflush(stderr);
  }

  void EndLine() {
    if (!m_lineOpen) return;
    std::fputc('\n', stderr);
    std::fflush(stderr);
    m_lineOpen = false;
    m_shown.clear();
    m_shownColumns = 0;
  }

  UpdaterDlg& m_dialog;
  const bool m_terminalOutput;
  RawInput m_input;
  bool m_closed = false;
  bool m_timerRunning = false;
  std::chrono::milliseconds m_period{50};
  Clock::time_point m_nextTick;
  Clock::time_point m_lastPlainLine;
  int m_maximum = 100;
  int m_columns = 80;
  ProgressDetails m_details;
  bool m_hasDetails = false;
  bool m_totalEnabled = false;
  int m_totalPosition = 0;
  std::wstring m_outcome;
  std::wstring m_shown;
  int m_shownColumns = 0;   // columns the status line on screen takes
  bool m_lineOpen = false;  // the status line is drawn without its line end yet
};

}  // namespace

bool RunProgressWindowText(UpdaterDlg& dialog) {
  TextProgressView view(dialog);
  view.Run();
  dialog.AttachView(nullptr);
  return true;
}
