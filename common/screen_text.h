#pragma once
// Text on its way to a screen: a window, a message box or a terminal. Names come from the
// network and the disk, so control characters (C0, DEL, C1) are shown as '?': a name can neither
// break a line nor send a terminal escape sequences. Everything here is self-contained, because
// the GTK module (which links none of our libraries) uses it too.
#include <functional>
#include <string>
#include <string_view>

// Control characters become '?'; with `keepLineBreaks`, '\n' stays (our own messages have
// line breaks).
std::wstring CleanForScreen(std::wstring_view text, bool keepLineBreaks = false);

// A name in the system's 8-bit text as characters for a screen, cleaned. Linux: UTF-8 where the
// bytes are valid UTF-8, each byte that is not U+FFFD. Windows: UTF-8 too (text.h).
std::wstring ScreenName(std::string_view bytes);

// Program text (messages that may quote names) as characters for a screen, cleaned. On Linux a
// name's bytes travel in wide text as U+0000..U+00FF (see text.h); runs of them are read as
// ScreenName reads bytes. Windows: already characters. Line breaks stay.
std::wstring ScreenMessage(std::wstring_view text);

// UTF-8 of wide text (UTF-32 on Linux, UTF-16 on Windows); what is no character becomes U+FFFD.
std::string ToUtf8(std::wstring_view text);

// A file's listed name ("maps/Level 02/b.map") shortened in its middle until `fits` takes it: the
// start of its path and its whole last name as far as they fit ("maps/Le…/b.map"), then the last
// name alone with its start and its end ("Level 02 – Fj…d.map"); never a folder and an extension
// alone. The name as it is when it fits.
std::wstring ShortenName(const std::wstring& name, const std::function<bool(const std::wstring&)>& fits);
