// The GTK module's one export: the table through which the programs reach the GTK front end.
#include <gtk/gtk.h>

#include <string>
#include <type_traits>

#include "common/gtk_module_posix.h"
#include "common/message_box_backends_posix.h"
#include "updater/progress_window_posix.h"

namespace {

bool InitCheck() { return gtk_init_check(nullptr, nullptr); }

void ShowMessage(const wchar_t* text, std::size_t length, int icon) {
  ShowGtkMessageBox(std::wstring(text, length), static_cast<MessageIcon>(icon));
}

bool RunProgressWindow(ProgressWindowHost& host) { return RunProgressWindowGtk(host); }

constexpr GtkModuleTable kTable = {kGtkModuleVersion, InitCheck, ShowMessage, RunProgressWindow};

}  // namespace

extern "C" __attribute__((visibility("default"))) const GtkModuleTable* kestrune_gtk_module() {
  return &kTable;
}
static_assert(std::is_same_v<decltype(&kestrune_gtk_module), GtkModuleEntry>);
