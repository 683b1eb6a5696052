// The progress dialog as a GTK 3 window laid out like the Windows dialog template. Built into the
// GTK module: it reaches the dialog only through ProgressWindowHost.
#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

#include "common/message_box_backends_posix.h"
#include "common/screen_text.h"
#include "updater/progress_window_posix.h"

namespace {

constexpr const char* kTitle = "Kestrune Auto Updater";
constexpr const char* kIconFile = "Updater.png";

// Dialog units of the Windows template in pixels at 96 dpi with its 8-point shell font.
int UnitsX(int units) { return static_cast<int>(std::lround(units * 1.5)); }
int UnitsY(int units) { return static_cast<int>(std::lround(units * 13.0 / 8.0)); }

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
    // The game's name first: a player with several games sees which one is updating.
    const std::string game = m_dialog.GameName();
    gtk_window_set_title(window, game.empty() ? kTitle : (game + " \u2013 " + kTitle).c_str());
    gtk_window_set_resizable(window, FALSE);
    gtk_window_set_deletable(window, FALSE);
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    gtk_widget_set_size_request(m_window, UnitsX(230), UnitsY(102));

    // The template's arrangement in boxes rather than at fixed points, so that text at a larger
    // font or scale pushes the rows apart instead of overlapping them.
    GtkWidget* layout = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_set_margin_start(layout, UnitsX(7));
    gtk_widget_set_margin_end(layout, UnitsX(7));
    gtk_widget_set_margin_top(layout, UnitsY(13));
    gtk_widget_set_margin_bottom(layout, UnitsY(7));
    gtk_container_add(GTK_CONTAINER(m_window), layout);

    // The message line: the name gives way (ellipsized in the middle), its figures never do.
    m_messageRow = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_size_request(m_messageRow, UnitsX(216), UnitsY(12));
    m_prefix = AddLabel(m_messageRow, "Message", false);
    m_name = AddLabel(nullptr, "", false);
    // SetDetails shortens the name to its room (ShortenName); Pango's cut only until the first
    // layout, and a long name must not widen the window.
    gtk_label_set_ellipsize(GTK_LABEL(m_name), PANGO_ELLIPSIZE_END);
    gtk_label_set_max_width_chars(GTK_LABEL(m_name), 1);
    // As wide as its shortened text (SetDetails), so that the figures follow it.
    gtk_box_pack_start(GTK_BOX(m_messageRow), m_name, FALSE, FALSE, 0);
    m_suffix = AddLabel(m_messageRow, "", false);
    // Named for the layout test, which tells the name (that may be cut) from the figures.
    gtk_widget_set_name(m_name, "file-name");
    gtk_box_pack_start(GTK_BOX(layout), m_messageRow, FALSE, FALSE, 0);
    // The file's figures move to a line of their own when the name would have no room beside them.
    m_fileFigures = AddLabel(nullptr, "", false);
    gtk_box_pack_start(GTK_BOX(layout), m_fileFigures, FALSE, FALSE, 0);

    m_fileBar = AddBar(layout, UnitsY(1));
    m_total = AddLabel(nullptr, "Total Progress...", true);
    gtk_widget_set_margin_top(m_total, UnitsY(8));
    gtk_box_pack_start(GTK_BOX(layout), m_total, FALSE, FALSE, 0);
    m_totalBar = AddBar(layout, 0);

    m_abort = gtk_button_new_with_label("Abort");
    gtk_widget_set_size_request(m_abort, UnitsX(50), UnitsY(16));
    gtk_widget_set_halign(m_abort, GTK_ALIGN_END);
    gtk_widget_set_margin_top(m_abort, UnitsY(7));
    gtk_box_pack_end(GTK_BOX(layout), m_abort, FALSE, FALSE, 0);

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
    gtk_widget_set_visible(m_fileFigures, !Text(m_fileFigures).empty());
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
  // The Windows dialog's line; SetDetails, which always follows, says the same with room to spare.
  void SetMessage(const std::wstring&) override {}
  void SetDetails(const ProgressDetails& details) override {
    if (!details.fileName) {
      SetText(m_prefix, details.activity);
      SetText(m_name, L"");
      SetText(m_suffix, L"");
      SetText(m_fileFigures, L"");
    } else {
      const std::wstring figures = details.fileFigures.empty() ? L"" : L"(" + details.fileFigures + L")";
      SetText(m_prefix, L"Downloading ");
      const int row = gtk_widget_get_allocated_width(m_messageRow);
      // Beside the name while a few of its characters still fit there, else on the next line.
      const bool besideName = TextWidth(m_prefix, L"Downloading ") + TextWidth(m_name, L"abc…xyz") +
                                  TextWidth(m_suffix, L" " + figures + L"...") <=
                              row;
      const std::wstring suffix = besideName && !figures.empty() ? L" " + figures + L"..." : L"...";
      SetText(m_suffix, suffix);
      SetText(m_fileFigures, besideName ? L"" : figures);
      // Before the first layout the row has no width yet: the name goes whole, and Pango cuts it.
      const int room = row - TextWidth(m_prefix, L"Downloading ") - TextWidth(m_suffix, suffix);
      const std::wstring name = CleanForScreen(*details.fileName);
      if (name != m_fullName || room != m_nameRoom) {
        // Measured once per name and room, not on every tick.
        m_fullName = name;
        m_nameRoom = room;
        m_shortName = row <= 1 ? name : ShortenName(name, [&](const std::wstring& shown) {
          return TextWidth(m_name, shown) <= room;
        });
        gtk_widget_set_size_request(m_name, row <= 1 ? -1 : std::min(TextWidth(m_name, m_shortName), std::max(room, 0)), -1);
      }
      SetText(m_name, m_shortName);
    }
    gtk_widget_set_visible(m_fileFigures, !Text(m_fileFigures).empty());
    // The label wraps between figures, never inside one ("40 s" stays together).
    const std::wstring richest = details.TotalTexts().front();
    std::wstring total;
    for (const wchar_t c : richest) total += c == L' ' ? L'\u00A0' : c;
    for (std::size_t at = 0; (at = total.find(L",\u00A0", at)) != std::wstring::npos; at += 2) total[at + 1] = L' ';
    if (total.rfind(L"Total:\u00A0", 0) == 0) total[6] = L' ';
    SetText(m_total, total);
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
  // A label for `row` (packed by the caller when `row` is null); `wrap`: long text takes more
  // lines instead of widening the window.
  GtkWidget* AddLabel(GtkWidget* row, const char* text, bool wrap) {
    GtkWidget* label = gtk_label_new(text);
    gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
    if (wrap) {
      gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
      gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
      gtk_label_set_max_width_chars(GTK_LABEL(label), 1);  // as wide as the window, no wider
    }
    // The layout is sized for an 8-point dialog font; the desktop's font is larger.
    PangoAttrList* attributes = pango_attr_list_new();
    pango_attr_list_insert(attributes, pango_attr_scale_new(0.85));
    gtk_label_set_attributes(GTK_LABEL(label), attributes);
    pango_attr_list_unref(attributes);
    if (row) gtk_box_pack_start(GTK_BOX(row), label, FALSE, FALSE, 0);
    return label;
  }
  GtkWidget* AddBar(GtkWidget* layout, int marginTop) {
    GtkWidget* bar = gtk_progress_bar_new();
    gtk_widget_set_size_request(bar, UnitsX(216), UnitsY(13));
    gtk_widget_set_valign(bar, GTK_ALIGN_CENTER);
    gtk_widget_set_margin_top(bar, marginTop);
    gtk_box_pack_start(GTK_BOX(layout), bar, FALSE, FALSE, 0);
    return bar;
  }
  static void SetText(GtkWidget* label, const std::wstring& text) {
    const std::string utf8 = ToUtf8(CleanForScreen(text));
    if (utf8 != gtk_label_get_text(GTK_LABEL(label))) gtk_label_set_text(GTK_LABEL(label), utf8.c_str());
  }
  static std::string Text(GtkWidget* label) { return gtk_label_get_text(GTK_LABEL(label)); }
  // Width in pixels of `text` in `label`'s font.
  static int TextWidth(GtkWidget* label, const std::wstring& text) {
    PangoLayout* layout = gtk_widget_create_pango_layout(label, ToUtf8(text).c_str());
    pango_layout_set_attributes(layout, gtk_label_get_attributes(GTK_LABEL(label)));
    int width = 0;
    pango_layout_get_pixel_size(layout, &width, nullptr);
    g_object_unref(layout);
    return width;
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
  GtkWidget* m_messageRow = nullptr;
  GtkWidget* m_prefix = nullptr;
  GtkWidget* m_name = nullptr;
  GtkWidget* m_suffix = nullptr;
  GtkWidget* m_fileFigures = nullptr;
  GtkWidget* m_total = nullptr;
  GtkWidget* m_fileBar = nullptr;
  GtkWidget* m_totalBar = nullptr;
  GtkWidget* m_abort = nullptr;
  guint m_timer = 0;
  int m_maximum = 100;
  std::wstring m_fullName;   // the file's name as last given
  int m_nameRoom = -1;       // the pixels it had then
  std::wstring m_shortName;  // and as shown in them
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
