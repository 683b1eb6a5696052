#include "common/ui_backend.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "common/gtk_module_posix.h"

namespace {

bool IsSet(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

// False only when no display server can be reached from this environment: then GTK's module is
// not worth loading just to fail gtk_init_check, which costs as much memory as all of a run.
bool DisplayMayOpen() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "WAYLAND_SOCKET", "GDK_BACKEND"})
    if (IsSet(name)) return true;
  // Wayland's default socket, used when WAYLAND_DISPLAY is unset.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  struct stat status;
  return runtime && *runtime && ::stat((std::string(runtime) + "/wayland-0").c_str(), &status) == 0;
}

UiBackend Choose() {
  const char* requested = std::getenv("KESTRUNE_UPDATER_UI");
  const std::string_view choice = requested ? requested : "";
  if (choice == "text" || !DisplayMayOpen()) return UiBackend::Text;
  // "gtk" or nothing: GTK when its module loads and a display opens; otherwise only the
  // terminal is left.
  const GtkModuleTable* gtk = LoadGtkModule();
  return gtk && gtk->initCheck() ? UiBackend::Gtk : UiBackend::Text;
}

}  // namespace

UiBackend ActiveUiBackend() {
  // Initialised once, thread-safe: the first caller decides for the whole process.
  static const UiBackend backend = Choose();
  return backend;
}
