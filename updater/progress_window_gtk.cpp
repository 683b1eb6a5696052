// The progress dialog as a GTK 3 window laid out like the Windows dialog template. Built into the
// GTK module: it reaches the dialog only through ProgressWindowHost.
#include <gtk/gtk.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>

#include "common/message_box_backends_posix.h"
#include "updater/progress_window_posix.h"

namespace {

constexpr const char* kTitle = "Kestrune Auto Updater";
constexpr const char* kIconFile = "Updater.png";

// Dialog units of the Windows template in pixels at 96 dpi with its 8-point shell font.
int UnitsX(int units) { return static_cast<int>(std::lround(units * 1.5)); }
int UnitsY(int units) { return static_cast<int>(std::lround(units * 13.0 / 8.0)); }

std::string Utf8(const std::wstring& text) {
  std::string out;
  for (wchar_t c : text) {
    const auto code = static_cast<std::uint32_t>(c);
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  return out;
}

struct MainLoopUnref {
  void operator()(GMainLoop* loop) const { g_main_loop_unref(loop); }
};

class GtkProgressView final : public ProgressView {
 public:
  explicit GtkProgressView(ProgressWindowHost& dialog) : m_dialog(dialog) {}
  ~GtkProgressView() override {
    StopTimer();
    DestroyWindow();
  }

  void Create() {
    m_loop.reset(g_main_loop_new(nullptr, FALSE));
    m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(m_window);
    gtk_window_set_title(window, kTitle);
    gtk_window_set_resizable(window, FALSE);
    gtk_window_set_deletable(window, FALSE);
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    gtk_widget_set_size_request(m_window, UnitsX(184), UnitsY(102));

    GtkWidget* layout = gtk_fixed_new();
    gtk_container_add(GTK_CONTAINER(m_window), layout);
    m_message = AddLabel(layout, "Message", 13);
    m_fileBar = AddBar(layout, 26);
    AddLabel(layout, "Total Progress...", 47);
    m_totalBar = AddBar(layout, 59);
    m_abort = gtk_button_new_with_label("Abort");
    gtk_widget_set_size_request(m_abort, UnitsX(50), UnitsY(16));
    gtk_fixed_put(GTK_FIXED(layout), m_abort, UnitsX(127), UnitsY(79));

    g_signal_connect(m_abort, "clicked", G_CALLBACK(OnAbortClicked), this);
    g_signal_connect(m_window, "delete-event", G_CALLBACK(OnDeleteEvent), this);
    g_signal_connect(m_window, "key-press-event", G_CALLBACK(OnKeyPress), this);
  }

  // Runs the dialog: its initialisation (and any message box) comes before the window shows.
  void Run() {
    m_dialog.AttachView(this);
    m_dialog.OnInitDialog();
    if (m_dialog.IsClosed()) return;
    gtk_widget_show_all(m_window);
    gtk_widget_grab_focus(m_abort);
    g_main_loop_run(m_loop.get());
  }

  // Takes the window off the screen and lets the display server see that before returning.
  void DestroyWindow() {
    if (!m_window) return;
    gtk_widget_destroy(m_window);
    m_window = nullptr;
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    if (GdkDisplay* display = gdk_display_get_default()) gdk_display_sync(display);
  }

  void ShowProgramIcon() override {
    const std::string folder = m_dialog.ProgramFolder();
    const std::string path = (folder.empty() ? std::string() : folder + "/") + kIconFile;
    if (GdkPixbuf* icon = gdk_pixbuf_new_from_file(path.c_str(), nullptr)) {
      gtk_window_set_icon(GTK_WINDOW(m_window), icon);
      g_object_unref(icon);
    }
  }
  void SetProgressRange(int maximum) override { m_maximum = maximum > 0 ? maximum : 1; }
  void SetMessage(const std::wstring& text) override {
    gtk_label_set_text(GTK_LABEL(m_message), Utf8(text).c_str());
  }
  void SetFileProgress(bool enabled, int position) override { SetBar(m_fileBar, enabled, position); }
  void SetTotalProgress(bool enabled, int position) override {
    SetBar(m_totalBar, enabled, position);
  }
  void SetAbortEnabled(bool enabled) override { gtk_widget_set_sensitive(m_abort, enabled); }
  void StartTimer(unsigned periodMs) override {
    StopTimer();
    m_timer = g_timeout_add(periodMs, OnTick, this);
  }
  void StopTimer() override {
    if (m_timer != 0) g_source_remove(m_timer);
    m_timer = 0;
  }
  void ShowMessage(const std::wstring& text, MessageIcon icon) override {
    // Shown only while the GTK front end is the process's own.
    ShowGtkMessageBox(text, icon);
  }
  void Close() override {
    if (m_loop) g_main_loop_quit(m_loop.get());
  }

 private:
  GtkWidget* AddLabel(GtkWidget* layout, const char* text, int y) {
    GtkWidget* label = gtk_label_new(text);
    gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
    gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_MIDDLE);
    // The layout is sized for an 8-point dialog font; the desktop's font is larger, and a file
    // name plus its counts should fit the line as it does in the Windows dialog.
    PangoAttrList* attributes = pango_attr_list_new();
    pango_attr_list_insert(attributes, pango_attr_scale_new(0.85));
    gtk_label_set_attributes(GTK_LABEL(label), attributes);
    pango_attr_list_unref(attributes);
    gtk_widget_set_size_request(label, UnitsX(170), UnitsY(12));
    gtk_fixed_put(GTK_FIXED(layout), label, UnitsX(7), UnitsY(y));
    return label;
  }
  GtkWidget* AddBar(GtkWidget* layout, int y) {
    GtkWidget* bar = gtk_progress_bar_new();
    gtk_widget_set_size_request(bar, UnitsX(170), UnitsY(13));
    gtk_widget_set_valign(bar, GTK_ALIGN_CENTER);
    gtk_fixed_put(GTK_FIXED(layout), bar, UnitsX(7), UnitsY(y));
    return bar;
  }
  void SetBar(GtkWidget* bar, bool enabled, int position) {
    gtk_widget_set_sensitive(bar, enabled);
    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(bar),
                                  static_cast<double>(position) / m_maximum);
  }

  static gboolean OnTick(gpointer data) {
    auto* self = static_cast<GtkProgressView*>(data);
    self->m_dialog.OnTimer();
    // OnTimer may have stopped the timer; its source is gone then.
    return self->m_timer != 0 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
  }
  static void OnAbortClicked(GtkButton*, gpointer data) {
    static_cast<GtkProgressView*>(data)->m_dialog.OnAbort();
  }
  static gboolean OnDeleteEvent(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<GtkProgressView*>(data)->m_dialog.OnClose();
    return TRUE;  // the dialog decides when the window goes
  }
  static gboolean OnKeyPress(GtkWidget*, GdkEventKey* event, gpointer data) {
    if (event->keyval != GDK_KEY_Escape) return FALSE;
    static_cast<GtkProgressView*>(data)->m_dialog.OnAbort();
    return TRUE;
  }

  ProgressWindowHost& m_dialog;
  std::unique_ptr<GMainLoop, MainLoopUnref> m_loop;
  GtkWidget* m_window = nullptr;
  GtkWidget* m_message = nullptr;
  GtkWidget* m_fileBar = nullptr;
  GtkWidget* m_totalBar = nullptr;
  GtkWidget* m_abort = nullptr;
  guint m_timer = 0;
  int m_maximum = 100;
};

}  // namespace

bool RunProgressWindowGtk(ProgressWindowHost& dialog) {
  if (!gtk_init_check(nullptr, nullptr)) return false;
  GtkProgressView view(dialog);
  view.Create();
  view.Run();
  view.StopTimer();
  view.DestroyWindow();
  dialog.AttachView(nullptr);
  return true;
}
