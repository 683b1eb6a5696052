#pragma once
// The GTK front end (progress window and message boxes) lives in a module beside the programs,
// libkestrune-gtk.so, loaded only when a GTK window may be shown: GTK's start-up alone costs more
// memory than all the rest of a run, and a run on the terminal should not pay for it.
// The module exports one C function that returns the table below.
#include <cstddef>

class ProgressWindowHost;  // updater/progress_window_posix.h

// Raised whenever the table, or a type that crosses it (ProgressView, ProgressWindowHost),
// changes, so that a module left over from another build is refused instead of called.
inline constexpr unsigned kGtkModuleVersion = 2;
inline constexpr const char* kGtkModuleFile = "libkestrune-gtk.so";
inline constexpr const char* kGtkModuleEntry = "kestrune_gtk_module";

extern "C" {

struct GtkModuleTable {
  unsigned version;  // first, so that any module's can be read
  // gtk_init_check: true when a display opened.
  bool (*initCheck)();
  // A modal message box; `icon` is a MessageIcon value. Returns once the player has closed it.
  void (*showMessageBox)(const wchar_t* text, std::size_t length, int icon);
  // Runs the progress window (see RunProgressWindow); false when none could be created.
  bool (*runProgressWindow)(ProgressWindowHost& host);
};

using GtkModuleEntry = const GtkModuleTable* (*)();

}  // extern "C"

// The module's table, from the program's own folder only (never a search path: a game folder is
// trusted, the paths around it are not). Null when the module is missing, does not load or is of
// another version. Loaded by the first caller, thread-safe; it stays loaded until the process ends.
const GtkModuleTable* LoadGtkModule();
