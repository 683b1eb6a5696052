// The progress dialog as a Win32 dialog built from template 102.
#include <windows.h>
#include <commctrl.h>

#include <memory>
#include <string>
#include <type_traits>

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
    if (text == m_shown) return;
    m_shown = text;
    SetDlgItemTextW(m_window, IDC_MESSAGE, text.c_str());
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

  // The name, cut in its middle as far as needed for head, name and tail to fit the message line
  // on one line: the template's line is narrow, and the figures after the name must stay whole.
  std::wstring FitName(const std::wstring& name, const std::wstring& head, const std::wstring& tail) {
    HWND label = GetDlgItem(m_window, IDC_MESSAGE);
    RECT area;
    if (!label || !GetClientRect(label, &area)) return name;
    const std::unique_ptr<std::remove_pointer_t<HDC>, DcReleaser> dc(GetDC(label), DcReleaser{label});
    if (!dc) return name;
    const HGDIOBJ previous = SelectObject(dc.get(), reinterpret_cast<HGDIOBJ>(SendMessageW(label, WM_GETFONT, 0, 0)));
    // Measured as the static control draws its text (word breaks, '&' as a prefix), so "fits"
    // means "one line" there too.
    RECT one = {0, 0, area.right - area.left, 0};
    DrawTextW(dc.get(), L"X", 1, &one, DT_CALCRECT | DT_WORDBREAK | DT_EXPANDTABS);
    auto fits = [&](const std::wstring& candidate) {
      const std::wstring line = head + candidate + tail;
      RECT needed = {0, 0, area.right - area.left, 0};
      DrawTextW(dc.get(), line.c_str(), static_cast<int>(line.size()), &needed,
                DT_CALCRECT | DT_WORDBREAK | DT_EXPANDTABS);
      return needed.bottom <= one.bottom && needed.right <= area.right - area.left;
    };
    std::wstring fitted = name;
    for (std::size_t kept = name.size(); kept > 0 && !fits(fitted);) {
      --kept;
      const std::size_t front = (kept + 1) / 2;
      fitted = name.substr(0, front) + L"\u2026" + name.substr(name.size() - (kept - front));
    }
    SelectObject(dc.get(), previous);
    return fitted;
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

  struct DcReleaser {
    HWND window;
    void operator()(HDC dc) const { ReleaseDC(window, dc); }
  };

  UpdaterDlg& m_dialog;
  std::wstring m_message;
  std::wstring m_shown;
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
