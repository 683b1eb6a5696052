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

// Columns a character takes on a terminal: combining marks and zero-width characters none, the
// wide East Asian forms and emoji two. The locale is not consulted: the Updater sets none, and
// the names are UTF-8 whatever it says.
int Columns(wchar_t c) {
  const auto u = static_cast<std::uint32_t>(c);
  if ((u >= 0x0300 && u <= 0x036F) || (u >= 0x1AB0 && u <= 0x1AFF) || (u >= 0x1DC0 && u <= 0x1DFF) ||
      (u >= 0x200B && u <= 0x200F) || (u >= 0x20D0 && u <= 0x20FF) || (u >= 0xFE00 && u <= 0xFE0F) ||
      (u >= 0xFE20 && u <= 0xFE2F))
    return 0;
  if ((u >= 0x1100 && u <= 0x115F) || (u >= 0x2E80 && u <= 0xA4CF && u != 0x303F) ||
      (u >= 0xAC00 && u <= 0xD7A3) || (u >= 0xF900 && u <= 0xFAFF) || (u >= 0xFE30 && u <= 0xFE4F) ||
      (u >= 0xFF00 && u <= 0xFF60) || (u >= 0xFFE0 && u <= 0xFFE6) || (u >= 0x1F300 && u <= 0x1F64F) ||
      (u >= 0x1F900 && u <= 0x1F9FF) || (u >= 0x20000 && u <= 0x3FFFD))
    return 2;
  return 1;
}

int Columns(const std::wstring& text) {
  int columns = 0;
  for (const wchar_t c : text) columns += Columns(c);
  return columns;
}

// The first characters of `text` that fill at most `columns`.
std::wstring Head(const std::wstring& text, int columns) {
  std::wstring head;
  for (const wchar_t c : text) {
    if ((columns -= Columns(c)) < 0) break;
    head += c;
  }
  return head;
}

std::wstring Tail(const std::wstring& text, int columns) {
  std::wstring tail;
  for (auto c = text.rbegin(); c != text.rend(); ++c) {
    if ((columns -= Columns(*c)) < 0) break;
    tail.insert(tail.begin(), *c);
  }
  return tail;
}

// `text` in at most `columns`, its middle given up first: both ends of a file name tell most.
std::wstring Ellipsize(const std::wstring& text, int columns) {
  if (Columns(text) <= columns) return text;
  if (columns <= 1) return Head(text, columns);
  const int head = columns / 2;
  return Head(text, head) + L"\u2026" + Tail(text, columns - 1 - head);
}

std::wstring Bar(int position, int maximum, int width) {
  const int filled = maximum > 0 ? position * width / maximum : 0;
  return L"[" + std::wstring(filled, L'#') + std::wstring(width - filled, L'.') + L"]";
}

std::wstring Join(std::initializer_list<std::wstring> parts, const wchar_t* separator) {
  std::wstring line;
  for (const std::wstring& part : parts) {
    if (part.empty()) continue;
    if (!line.empty()) line += separator;
    line += part;
  }
  return line;
}

// What the status line says, laid out for `columns` (0: no limit, for a log). The richest form
// that leaves the name a few columns wins; the name gives way before any figure does.
std::wstring StatusLine(const ProgressDetails& details, bool totalEnabled, int totalPosition, int maximum,
                        int columns) {
  // A run of one file has the same figures twice; once is enough.
  const bool sameFigures = details.fileFigures.empty() || details.fileFigures == details.runAmount;
  const std::wstring figures = sameFigures ? L"" : L"(" + details.fileFigures + L")";
  const std::wstring percent =
      totalEnabled && maximum > 0 ? std::to_wstring(totalPosition * 100 / maximum) + L"%" : L"";
  const std::wstring bar20 = totalEnabled ? Bar(totalPosition, maximum, 20) : L"";
  const std::wstring bar10 = totalEnabled ? Bar(totalPosition, maximum, 10) : L"";
  const std::wstring run = details.RunFigures();
  const std::wstring shortRun = Join({details.speed, details.timeLeft}, L", ");

  // Each form: the text before the name, the name, and the text after it.
  struct Form {
    std::wstring before, name, after;
  };
  std::vector<Form> forms;
  if (details.fileName) {
    const std::wstring& name = *details.fileName;
    const std::wstring totals = Join({bar20, percent}, L" ");
    forms = {
        {L"Downloading ", name, (figures.empty() ? L"..." : L" " + figures + L"...") + L"  " + Join({totals, run}, L"  ")},
        {L"", name, L" " + Join({figures, Join({bar10, percent}, L" "), run}, L"  ")},
        {L"", name, L" " + Join({percent, run}, L"  ")},
        {L"", name, L" " + Join({percent, shortRun}, L" ")},
        {L"", name, L" " + Join({percent, details.speed}, L" ")},
        {L"", name, L" " + percent},
        {percent.empty() ? L"" : percent + L" ", name, L""},
    };
  } else {
    const std::wstring checking = L"Checking for updates...";
    forms = {
        {L"", checking, L"  " + Join({Join({bar20, percent}, L" "), run}, L"  ")},
        {L"", checking, L" " + Join({percent, run}, L"  ")},
        {L"", checking, L" " + percent},
        {percent.empty() ? L"" : percent + L" ", checking, L""},
    };
  }
  for (Form& form : forms) {
    // A trailing separator with nothing after it goes.
    while (!form.after.empty() && form.after.back() == L' ') form.after.pop_back();
  }
  if (columns <= 0) return forms.front().before + forms.front().name + forms.front().after;
  // First a form that leaves the name most of its length, then one that leaves a few columns of
  // it; "Checking for updates..." is read whole. The last form is cut to fit if need be.
  for (const int wanted : {24, 8}) {
    for (const Form& form : forms) {
      const int room = columns - Columns(form.before) - Columns(form.after);
      const int least = details.fileName ? std::min(Columns(form.name), wanted) : Columns(form.name);
      if (room >= least) return form.before + Ellipsize(form.name, room) + form.after;
    }
  }
  const Form& last = forms.back();
  return Head(last.before + Ellipsize(last.name, std::max(columns - Columns(last.before), 0)), columns);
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
      m_shownColumns = Columns(line);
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
