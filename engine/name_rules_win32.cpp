#include "engine/name_rules.h"

#include <windows.h>

#include "common/text.h"
#include "common/utf8.h"

namespace {

// Names Win32 opens as devices in every folder, with any extension: CON, NUL, COM1, ...
bool IsDeviceName(std::wstring_view part) {
  std::wstring_view base = part.substr(0, part.find(L'.'));
  while (!base.empty() && base.back() == L' ') base.remove_suffix(1);
  static constexpr std::wstring_view kDevices[] = {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"};
  for (const std::wstring_view device : kDevices) {
    if (EqualsIgnoringAsciiCase(base, device)) return true;
  }
  if (base.size() == 4 && (EqualsIgnoringAsciiCase(base.substr(0, 3), std::wstring_view(L"COM")) ||
                           EqualsIgnoringAsciiCase(base.substr(0, 3), std::wstring_view(L"LPT")))) {
    const wchar_t digit = base[3];
    // Superscript 1-3 count as digits here too.
    return (digit >= L'0' && digit <= L'9') || digit == L'\u00B9' || digit == L'\u00B2' || digit == L'\u00B3';
  }
  return false;
}

}  // namespace

// Win32 drops trailing dots and spaces from a name and compares letters without regard to case:
// "temp.dat." and "TEMP.DAT " are temp.dat.
std::optional<std::wstring> LocalNameKey(std::string_view name) {
  // A name that is not UTF-8 has no form as a Windows name.
  if (!IsValidUtf8(name)) return std::nullopt;
  const std::wstring wide = ToWide(name);
  std::wstring key;
  std::size_t start = 0;
  while (start <= wide.size()) {
    std::size_t slash = wide.find(L'/', start);
    if (slash == std::wstring::npos) slash = wide.size();
    const std::wstring_view raw = std::wstring_view(wide).substr(start, slash - start);
    start = slash + 1;
    if (raw.empty() || raw == L".") continue;
    std::wstring_view part = raw;
    while (!part.empty() && (part.back() == L'.' || part.back() == L' ')) part.remove_suffix(1);
    // "..", "..." or " ": nothing left, or a way to the parent.
    if (part.empty() || IsDeviceName(part)) return std::nullopt;
    if (!key.empty()) key += L'/';
    key += part;
  }
  if (key.empty()) return key;
  // Upper case without the user's locale, as the file system's own table does.
  std::wstring upper(key.size(), L'\0');
  const int length = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, key.data(), static_cast<int>(key.size()),
                                   upper.data(), static_cast<int>(upper.size()), nullptr, nullptr, 0);
  if (length <= 0) return std::nullopt;
  upper.resize(static_cast<std::size_t>(length));
  return upper;
}
