/*
 * On Windows, names are UTF-8 read through ToWide; messages are only cleaned.
 */
#include "common/screen_text.h"

#include "common/text.h"

std::wstring ScreenName(std::string_view bytes) { return CleanForScreen(ToWide(bytes)); }

std::wstring ScreenMessage(std::wstring_view text) { return CleanForScreen(text, true); }
