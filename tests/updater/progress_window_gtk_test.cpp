// The GTK window with a long download's text, at the default font and at 1.5x text scaling:
// the name may give way, the figures never, and nothing reaches past the window's edge. Checked
// on the labels' own layouts (Pango), not on pixels.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "updater/progress_window_posix.h"

namespace {

struct LabelShown {
  std::string name;  // the widget's name
  std::string text;
  int textWidth = 0;  // of its layout, in pixels
  int width = 0;      // allocated
  int right = 0;      // its right edge in the window
  bool ellipsized = false;
};

void CollectLabels(GtkWidget* widget, GtkWidget* window, std::vector<LabelShown>& labels) {
  if (GTK_IS_LABEL(widget) && gtk_widget_get_mapped(widget)) {
    LabelShown shown;
    shown.name = gtk_widget_get_name(widget);
    shown.text = gtk_label_get_text(GTK_LABEL(widget));
    PangoLayout* layout = gtk_label_get_layout(GTK_LABEL(widget));
    PangoRectangle logical;
    pango_layout_get_pixel_extents(layout, nullptr, &logical);
    shown.textWidth = logical.width;
    shown.ellipsized = pango_layout_is_ellipsized(layout);
    shown.width = gtk_widget_get_allocated_width(widget);
    int x = 0, y = 0;
    gtk_widget_translate_coordinates(widget, window, 0, 0, &x, &y);
    shown.right = x + shown.width;
    labels.push_back(shown);
  }
  if (GTK_IS_CONTAINER(widget)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* child = children; child; child = child->next)
      CollectLabels(GTK_WIDGET(child->data), window, labels);
    g_list_free(children);
  }
}

// Plays the dialog: on its ticks it shows `details`, then reads the window and closes it.
class ScriptedHost final : public ProgressWindowHost {
 public:
  explicit ScriptedHost(ProgressDetails details) : m_details(std::move(details)) {}
  void AttachView(ProgressView* view) override { m_view = view; }
  void OnInitDialog() override {
    m_view->SetProgressRange(100);
    m_view->StartTimer(50);
  }
  void OnTimer() override {
    m_view->SetFileProgress(true, 40);
    m_view->SetMessage(L"");
    m_view->SetDetails(m_details);
    m_view->SetTotalProgress(true, 35);
    // A few ticks: the first lays the window out, the next ones see its allocation.
    if (++m_ticks < 6) return;
    for (GList* top = gtk_window_list_toplevels(), *at = top; at; at = at->next) {
      GtkWidget* window = GTK_WIDGET(at->data);
      if (gtk_widget_get_mapped(window) && GTK_IS_WINDOW(window) &&
          std::string(gtk_window_get_title(GTK_WINDOW(window)) ?: "") == "Fj\xc3\xb6rd Saga \xe2\x80\x93 Kestrune Auto Updater") {
        windowWidth = gtk_widget_get_allocated_width(window);
        CollectLabels(window, window, labels);
      }
      if (!at->next) g_list_free(top);
    }
    m_closed = true;
    m_view->StopTimer();
    m_view->Close();
  }
  void OnAbort() override {}
  void OnClose() override {}
  bool IsClosed() const override { return m_closed; }
  std::string ProgramFolder() const override { return {}; }
  std::string GameName() const override { return "Fj\xc3\xb6rd Saga"; }

  int windowWidth = 0;
  std::vector<LabelShown> labels;

 private:
  ProgressDetails m_details;
  ProgressView* m_view = nullptr;
  int m_ticks = 0;
  bool m_closed = false;
};

class ProgressWindowGtk : public testing::Test {
 protected:
  void SetUp() override {
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "needs an X display";
  }
};

TEST_F(ProgressWindowGtk, FiguresAreShownWholeAndTheNameGivesWay) {
  ProgressDetails details;
  details.fileName = L"m\u00fasica/canci\u00f3n del mar - versi\u00f3n extendida y remasterizada para la "
                     L"edici\u00f3n de coleccionista.ogg";
  details.fileFigures = L"1023 MB of 1023 MB";
  details.runAmount = L"1023 GB of 1023 GB";
  details.speed = L"1023 MB/s";
  details.timeLeft = L"about 23 h 59 min left";

  GtkSettings* settings = gtk_settings_get_default();
  int defaultDpi = 0;
  g_object_get(settings, "gtk-xft-dpi", &defaultDpi, nullptr);
  if (defaultDpi <= 0) defaultDpi = 96 * 1024;
  for (const double scale : {1.0, 1.5}) {
    SCOPED_TRACE(scale);
    g_object_set(settings, "gtk-xft-dpi", static_cast<int>(defaultDpi * scale), nullptr);
    ScriptedHost host(details);
    ASSERT_TRUE(RunProgressWindowGtk(host));
    ASSERT_GT(host.windowWidth, 0) << "the window was not found";
    std::string all;
    bool nameSeen = false;
    for (const LabelShown& label : host.labels) {
      SCOPED_TRACE(label.text);
      all += label.text + "\n";
      EXPECT_LE(label.right, host.windowWidth);
      if (label.name == "file-name") {
        nameSeen = true;
        // Shortened to its room: the last name's start and its extension, not a folder and an
        // extension alone.
        EXPECT_FALSE(label.ellipsized);
        EXPECT_LE(label.textWidth, label.width);
        EXPECT_GE(label.width, 60) << "the name has the rest of its line";
        EXPECT_TRUE(label.text.starts_with("canci\xc3\xb3n de")) << label.text;  // UTF-8, not Latin-1 twice
        EXPECT_TRUE(label.text.ends_with(".ogg")) << label.text;
        EXPECT_NE(label.text.find("\xe2\x80\xa6"), std::string::npos) << label.text;
        continue;
      }
      EXPECT_FALSE(label.ellipsized);
      EXPECT_LE(label.textWidth, label.width);
    }
    EXPECT_TRUE(nameSeen);
    // Figures keep their parts together with no-break spaces; read them as spaces.
    for (std::size_t at; (at = all.find("\xc2\xa0")) != std::string::npos;) all.replace(at, 2, " ");
    EXPECT_NE(all.find("(1023 MB of 1023 MB)"), std::string::npos) << all;
    EXPECT_NE(all.find("1023 GB of 1023 GB, 1023 MB/s, about 23 h 59 min left"), std::string::npos) << all;
  }
  g_object_set(settings, "gtk-xft-dpi", defaultDpi, nullptr);
}

}  // namespace
