#pragma once
// Which front end shows windows and message boxes in this process. Chosen once, on first use.
// Linux: KESTRUNE_UPDATER_UI=gtk or text; by default GTK when a display opens, else text.
enum class UiBackend { Win32, Gtk, Text };

UiBackend ActiveUiBackend();
