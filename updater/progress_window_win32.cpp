// The progress dialog as a Win32 dialog built from template 102.
#include <windows.h>
#include <commctrl.h>

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "common/names.h"
#include "common/screen_text.h"
#include "updater/progress_window.h"
#include "updater/resource.h"

namespace {

// BeginPaint/EndPaint pair.
class PaintScope {
 public:
  explicit PaintScope(HWND window) : m_window(window) { m_dc = BeginPaint(window, &m_paint); }
  ~PaintScope() { EndPaint(m_window, &m_paint); }
  PaintScope(const PaintScope&) = delete;
  PaintScope& operator=(const PaintScope&) = delete;
  HDC dc() const { return m_dc; }

 private:
  HWND m_window;
  PAINTSTRUCT m_paint = {};
  HDC m_dc = nullptr;
};

struct DcReleaser {
  HWND window;
  void operator()(HDC dc) const { ReleaseDC(window, dc); }
};

// Whether a text fits a static control's one line, measured as the control draws its text (word
// breaks, '&' as a prefix) in its font.
class LabelMeasure {
 public:
  explicit LabelMeasure(HWND label) : m_dc(label ? GetDC(label) : nullptr, DcReleaser{label}) {
    if (!m_dc || !GetClientRect(label, &m_area)) return;
    m_previous = SelectObject(m_dc.get(), reinterpret_cast<HGDIOBJ>(SendMessageW(label, WM_GETFONT, 0, 0)));
    RECT one = {0, 0, Width(), 0};
    DrawTextW(m_dc.get(), L"X", 1, &one, DT_CALCRECT | DT_WORDBREAK | DT_EXPANDTABS);
    m_lineHeight = one.bottom;
  }
  ~LabelMeasure() {
    if (m_previous) SelectObject(m_dc.get(), m_previous);
  }
  LabelMeasure(const LabelMeasure&) = delete;
  LabelMeasure& operator=(const LabelMeasure&) = delete;

  // Without a label to measure, everything fits: the text is shown as it is.
  bool Fits(const std::wstring& text) {
    if (!m_dc || m_lineHeight <= 0) return true;
    RECT needed = {0, 0, Width(), 0};
    DrawTextW(m_dc.get(), text.c_str(), static_cast<int>(text.size()), &needed,
              DT_CALCRECT | DT_WORDBREAK | DT_EXPANDTABS);
    return needed.bottom <= m_lineHeight && needed.right <= Width();
  }

 private:
  int Width() const { return m_area.right - m_area.left; }

  std::unique_ptr<std::remove_pointer_t<HDC>, DcReleaser> m_dc;
  RECT m_area = {};
  HGDIOBJ m_previous = nullptr;
  int m_lineHeight = 0;
};

class Win32ProgressView final : public ProgressView {
 public:
  explicit Win32ProgressView(UpdaterDlg& dialog) : m_dialog(dialog) {
    // Shared icon from our own resources: the system frees it with the module.
    m_icon = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDI_UPDATER));
  }

  // Runs the dialog modally; false when the window could not be created.
  bool Run() {
    const INT_PTR result = DialogBoxParamW(GetModuleHandleW(nullptr),
                                           MAKEINTRESOURCEW(IDD_UPDATER), nullptr, DialogProc,
                                           reinterpret_cast<LPARAM>(this));
    // Closing the main window posted a quit request; take it off the queue so that it cannot end
    // the message boxes that follow. When no window ever existed there is none to wait for.
    if (m_quitPosted) {
      MSG message;
      while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
      }
    }
    (void)result;
    return m_created;
  }

  void ShowProgramIcon() override {
    SendMessageW(m_window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_icon));
    SendMessageW(m_window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_icon));
  }
  void SetProgressRange(int maximum) override {
    SendDlgItemMessageW(m_window, IDC_FILE_PROGRESS, PBM_SETRANGE, 0, MAKELPARAM(0, maximum));
    SendDlgItemMessageW(m_window, IDC_TOTAL_PROGRESS, PBM_SETRANGE, 0, MAKELPARAM(0, maximum));
  }
  // Shown by SetDetails, which always follows: it knows where the name is in the line.
  void SetMessage(const std::wstring& text) override { m_message = text; }
  void SetDetails(const ProgressDetails& details) override {
    std::wstring text = m_message;
    const std::wstring head = L"Downloading ";
    if (details.fileName && m_message.compare(0, head.size() + details.fileName->size(), head + *details.fileName) == 0) {
      const std::wstring tail = m_message.substr(head.size() + details.fileName->size());
      text = head + FitName(*details.fileName, head, tail) + tail;
    }
    if (text != m_shown) {
      m_shown = text;
      SetDlgItemTextW(m_window, IDC_MESSAGE, text.c_str());
    }
    // The richest total that fits the label's one line: the speed gives way first.
    const std::vector<std::wstring> totals = details.TotalTexts();
    std::wstring total = totals.back();
    {
      LabelMeasure measure(GetDlgItem(m_window, IDC_TOTAL_LABEL));
      for (const std::wstring& candidate : totals) {
        if (!measure.Fits(candidate)) continue;
        total = candidate;
        break;
      }
    }
    if (total != m_shownTotal) {
      m_shownTotal = total;
      SetDlgItemTextW(m_window, IDC_TOTAL_LABEL, total.c_str());
    }
  }
  void SetFileProgress(bool enabled, int position) override {
    SetBar(IDC_FILE_PROGRESS, enabled, position);
  }
  void SetTotalProgress(bool enabled, int position) override {
    SetBar(IDC_TOTAL_PROGRESS, enabled, position);
  }
  void SetAbortEnabled(bool enabled) override {
    EnableWindow(GetDlgItem(m_window, IDCANCEL), enabled ? TRUE : FALSE);
  }
  void StartTimer(unsigned periodMs) override { SetTimer(m_window, kTimerId, periodMs, nullptr); }
  void StopTimer() override { KillTimer(m_window, kTimerId); }
  void ShowMessage(const std::wstring& text, MessageIcon icon) override {
    MessageBoxW(m_window, ScreenMessage(text).c_str(), names::kCaption, MB_OK | static_cast<UINT>(icon));
  }
  void Close() override { EndDialog(m_window, IDCANCEL); }

 private:
  static constexpr UINT_PTR kTimerId = 0;

  // The name, shortened in its middle as far as needed for head, name and tail to fit the message
  // line on one line: the template's line is narrow, and the figures after the name must stay
  // whole. Measured once per name.
  std::wstring FitName(const std::wstring& name, const std::wstring& head, const std::wstring& tail) {
    if (name == m_fullName && tail.size() == m_tailSize) return m_fittedName;
    LabelMeasure measure(GetDlgItem(m_window, IDC_MESSAGE));
    m_fullName = name;
    m_tailSize = tail.size();
    m_fittedName = ShortenName(name, [&](const std::wstring& candidate) { return measure.Fits(head + candidate + tail); });
    return m_fittedName;
  }
  void SetBar(int id, bool enabled, int position) {
    HWND bar = GetDlgItem(m_window, id);
    EnableWindow(bar, enabled ? TRUE : FALSE);
    SendMessageW(bar, PBM_SETPOS, static_cast<WPARAM>(position), 0);
  }

  // The template sits at 0,0: the window opens in the middle of the screen's work area.
  void CentreOnScreen() {
    RECT window, area;
    if (!GetWindowRect(m_window, &window) || !SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0)) return;
    const int x = area.left + ((area.right - area.left) - (window.right - window.left)) / 2;
    const int y = area.top + ((area.bottom - area.top) - (window.bottom - window.top)) / 2;
    SetWindowPos(m_window, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  }

  // The minimised window shows the program's icon centred in its client area.
  void PaintIcon() {
    PaintScope paint(m_window);
    SendMessageW(m_window, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(paint.dc()), 0);
    RECT client;
    GetClientRect(m_window, &client);
    const int x = (client.right - client.left - GetSystemMetrics(SM_CXICON) + 1) / 2;
    const int y = (client.bottom - client.top - GetSystemMetrics(SM_CYICON) + 1) / 2;
    DrawIcon(paint.dc(), x, y, m_icon);
  }

  static INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
      auto* self = reinterpret_cast<Win32ProgressView*>(lParam);
      SetWindowLongPtrW(window, DWLP_USER, lParam);
      self->m_window = window;
      self->m_created = true;
      self->CentreOnScreen();
      self->m_dialog.AttachView(self);
      self->m_dialog.OnInitDialog();
      return TRUE;  // the focus goes to the first control that takes it: "Abort"
    }
    auto* self = reinterpret_cast<Win32ProgressView*>(GetWindowLongPtrW(window, DWLP_USER));
    if (!self) return FALSE;
    switch (message) {
      case WM_PAINT:
        if (!IsIconic(window)) return FALSE;
        self->PaintIcon();
        return TRUE;
      case WM_QUERYDRAGICON:
        return reinterpret_cast<INT_PTR>(self->m_icon);
      case WM_COMMAND:
        // The close request and Escape arrive here as the command of the "Abort" button. Any
        // other command (Enter without a default button gives IDOK) must not end the dialog
        // while the worker runs.
        if (LOWORD(wParam) == IDCANCEL) self->m_dialog.OnAbort();
        return TRUE;
      case WM_TIMER:
        self->m_dialog.OnTimer();
        return TRUE;
      case WM_DESTROY:
        PostQuitMessage(0);
        self->m_quitPosted = true;
        return FALSE;
      default:
        return FALSE;
    }
  }

  UpdaterDlg& m_dialog;
  std::wstring m_message;
  std::wstring m_shown;
  std::wstring m_shownTotal;
  std::wstring m_fullName;    // the file's name as last given
  std::size_t m_tailSize = 0;  // with a tail of this length
  std::wstring m_fittedName;  // and as it fits the line
  HICON m_icon = nullptr;
  HWND m_window = nullptr;
  bool m_created = false;
  bool m_quitPosted = false;
};

}  // namespace

bool RunProgressWindow(UpdaterDlg& dialog) {
  Win32ProgressView view(dialog);
  const bool shown = view.Run();
  dialog.AttachView(nullptr);
  return shown;
}
