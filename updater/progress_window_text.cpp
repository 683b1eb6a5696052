// The progress dialog on a terminal: one status line on standard error, Ctrl-C or Escape to abort.
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <string>

#include "common/text.h"
#include "updater/progress_window_posix.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBarWidth = 20;
// Plain lines (standard error not a terminal) come at most this often, so logs stay readable.
constexpr auto kPlainLinePeriod = std::chrono::milliseconds(500);

volatile sig_atomic_t g_interrupted = 0;

void OnInterrupt(int) { g_interrupted = 1; }

// Ctrl-C asks for an abort instead of killing the process, and so do a hang-up and a polite
// termination: the run stops as Abort stops it (temp.dat removed, the terminal restored). The
// previous handlers come back afterwards.
class InterruptGuard {
 public:
  InterruptGuard() {
    g_interrupted = 0;
    struct sigaction action = {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the wait below wakes up at once
    for (std::size_t i = 0; i < kSignals.size(); ++i)
      m_installed[i] = sigaction(kSignals[i], &action, &m_previous[i]) == 0;
  }
  ~InterruptGuard() {
    for (std::size_t i = 0; i < kSignals.size(); ++i)
      if (m_installed[i]) sigaction(kSignals[i], &m_previous[i], nullptr);
  }
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

 private:
  static constexpr std::array<int, 3> kSignals = {SIGINT, SIGTERM, SIGHUP};
  std::array<struct sigaction, 3> m_previous = {};
  std::array<bool, 3> m_installed = {};
};

// Standard input, when it is a terminal, in non-canonical mode without echo so that a single
// Escape is seen at once; Ctrl-C still raises SIGINT. The saved mode is restored on destruction.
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
    m_raw = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
  }
  void Leave() {
    if (m_raw) tcsetattr(STDIN_FILENO, TCSANOW, &m_saved);
    m_raw = false;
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

std::string Bar(bool enabled, int position, int maximum) {
  if (!enabled) return "[" + std::string(kBarWidth, '-') + "]    ";
  const int filled = maximum > 0 ? position * kBarWidth / maximum : 0;
  char percent[8];
  std::snprintf(percent, sizeof percent, " %3d%%", maximum > 0 ? position * 100 / maximum : 0);
  return "[" + std::string(filled, '#') + std::string(kBarWidth - filled, '.') + "]" + percent;
}

class TextProgressView final : public ProgressView {
 public:
  explicit TextProgressView(UpdaterDlg& dialog)
      : m_dialog(dialog), m_terminalOutput(isatty(STDERR_FILENO) == 1) {}

  void Run() {
    InterruptGuard interrupt;
    m_dialog.AttachView(this);
    m_dialog.OnInitDialog();
    m_input.Enter();
    while (!m_closed) {
      Wait();
      if (g_interrupted || m_input.EscapePressed()) {
        g_interrupted = 0;
        m_dialog.OnAbort();
      }
      if (m_timerRunning && Clock::now() >= m_nextTick) {
        m_nextTick = Clock::now() + m_period;
        m_dialog.OnTimer();
        Draw();
      }
    }
    m_input.Leave();
    EndLine();
  }

  void ShowProgramIcon() override {}
  void SetProgressRange(int maximum) override { m_maximum = maximum; }
  void SetMessage(const std::wstring& text) override { m_message = text; }
  void SetFileProgress(bool enabled, int position) override {
    m_fileEnabled = enabled;
    m_filePosition = position;
  }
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
    // Returns early on a key or on Ctrl-C (EINTR).
    poll(&input, m_input.IsTerminal() ? 1 : 0, static_cast<int>(timeout.count()));
  }

  std::string Line() const {
    // File names are shown byte for byte, as the terminal's own encoding will read them.
    return ToNarrow(m_message) + "  file " + Bar(m_fileEnabled, m_filePosition, m_maximum) + "  total " +
           Bar(m_totalEnabled, m_totalPosition, m_maximum);
  }

  void Draw(bool final = false) {
    if (m_message.empty()) return;
    const std::string line = Line();
    if (m_terminalOutput) {
      if (line == m_shown) return;
      std::fprintf(stderr, "\r\033[K%s", line.c_str());
      m_lineOpen = true;
    } else {
      const auto now = Clock::now();
      if (line == m_shown || (!final && now - m_lastPlainLine < kPlainLinePeriod)) return;
      std::fprintf(stderr, "%s\n", line.c_str());
      m_lastPlainLine = now;
    }
    std::fflush(stderr);
    m_shown = line;
  }

  void EndLine() {
    if (!m_lineOpen) return;
    std::fputc('\n', stderr);
    std::fflush(stderr);
    m_lineOpen = false;
    m_shown.clear();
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
  std::wstring m_message;
  bool m_fileEnabled = false;
  int m_filePosition = 0;
  bool m_totalEnabled = false;
  int m_totalPosition = 0;
  std::string m_shown;
  bool m_lineOpen = false;  // the status line is drawn without its line end yet
};

}  // namespace

bool RunProgressWindowText(UpdaterDlg& dialog) {
  TextProgressView view(dialog);
  view.Run();
  dialog.AttachView(nullptr);
  return true;
}
