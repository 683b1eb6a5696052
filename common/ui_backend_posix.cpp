#include "common/ui_backend.h"

#include <gtk/gtk.h>

#include <cstdlib>
#include <string_view>

namespace {

UiBackend Choose() {
  const char* requested = std::getenv("KESTRUNE_UPDATER_UI");
  const std::string_view choice = requested ? requested : "";
  if (choice == "text") return UiBackend::Text;
  // "gtk" or nothing: GTK when a display opens; without one, only the terminal is left.
  return gtk_init_check(nullptr, nullptr) ? UiBackend::Gtk : UiBackend::Text;
}

}  // namespace

UiBackend ActiveUiBackend() {
  // Initialised once, thread-safe: the first caller decides for the whole process.
  static const UiBackend backend = Choose();
  return backend;
}
