#include "data/settings.h"

#include <functional>

#include "common/ascii_case.h"
#include "common/files.h"
#include "common/names.h"
#include "common/text.h"
#include "common/utf8.h"

namespace {

// Every byte is the character of the same code; no code page, no byte-order mark.
std::wstring Widen(std::string_view bytes) {
  std::wstring text;
  text.reserve(bytes.size());
  for (const char byte : bytes) text.push_back(static_cast<wchar_t>(static_cast<unsigned char>(byte)));
  return text;
}

bool IsBlank(char byte) {
  const auto code = static_cast<unsigned char>(byte);
  return (code >= 0x09 && code <= 0x0D) || code == 0x20 || code == 0xA0;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Read as UTF-8: a value that is valid UTF-8 with bytes above 127 once its ASCII blanks are gone.
bool IsUtf8Value(std::string_view text) {
  while (!text.empty() && IsBlank(text.front()) && static_cast<unsigned char>(text.front()) < 0x80) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back()) && static_cast<unsigned char>(text.back()) < 0x80) text.remove_suffix(1);
  return !IsAscii(text) && IsValidUtf8(text);
}

// A value's bytes without the blanks at its ends: in a UTF-8 value the no-break space is the
// character U+00A0 (C2 A0), and the byte A0 is part of another character ("à" is C3 A0).
std::string_view TrimValue(std::string_view text) {
  if (!IsUtf8Value(text)) return Trim(text);
  constexpr std::string_view kNoBreakSpace = "\xC2\xA0";
  for (bool trimmed = true; trimmed;) {
    trimmed = false;
    if (!text.empty() && static_cast<unsigned char>(text.front()) < 0x80 && IsBlank(text.front())) {
      text.remove_prefix(1), trimmed = true;
    } else if (text.substr(0, 2) == kNoBreakSpace) {
      text.remove_prefix(2), trimmed = true;
    }
    if (!text.empty() && static_cast<unsigned char>(text.back()) < 0x80 && IsBlank(text.back())) {
      text.remove_suffix(1), trimmed = true;
    } else if (text.size() >= 2 && text.substr(text.size() - 2) == kNoBreakSpace) {
      text.remove_suffix(2), trimmed = true;
    }
  }
  return text;
}

// Only the 26 capitals A to Z: the result must not depend on any locale.
std::wstring LowerAscii(std::wstring text) {
  for (wchar_t& c : text) c = AsciiLower(c);
  return text;
}

// A value written in UTF-8 is read as UTF-8: read byte for byte it could only be what its writer
// never meant. Every other value is read byte for byte. `bytes` is trimmed.
std::wstring ValueText(std::string_view bytes) {
  if (!IsAscii(bytes) && IsValidUtf8(bytes)) return ToWide(bytes);
  return Widen(bytes);
}

// A settings file is a few lines; anything larger is not one, and is not held in memory.
constexpr std::size_t kMaxSettingsBytes = 64 * 1024;

// Hands every entry of the file's bytes to `take`, in file order: its key and its value's bytes,
// both trimmed.
void ForEachEntry(std::string_view bytes, const std::function<void(std::string_view, std::string_view)>& take) {
  // Byte 0x1A marks the end of a text file.
  if (const auto end = bytes.find('\x1a'); end != std::string_view::npos) bytes = bytes.substr(0, end);

  while (!bytes.empty()) {
    std::string_view line;
    if (const auto lf = bytes.find('\n'); lf == std::string_view::npos) {
      line = bytes;
      bytes = {};
    } else {
      line = bytes.substr(0, lf);
      bytes.remove_prefix(lf + 1);
      // CR LF is one line end; a CR anywhere else stays in the line.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }

    // A NUL ends the text of its line; a line that starts with one ends the reading.
    if (const auto nul = line.find('\0'); nul != std::string_view::npos) {
      if (nul == 0) break;
      line = line.substr(0, nul);
    }

    const auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, equals);
    const std::string_view value = line.substr(equals + 1);
    // Emptiness is judged before trimming: " = x" and "a= " are entries.
    if (key.empty() || value.empty()) continue;
    take(Trim(key), TrimValue(value));
  }
}

// Held exclusively while reading: a file that someone else has open fails like a missing one,
// and so does one past the size limit.
bool ReadSettingsFile(const std::wstring& path, std::string& bytes) {
  return ReadFileExclusive(path, bytes, kMaxSettingsBytes);
}

}  // namespace

bool Settings::Load() { return LoadFrom(names::kSettingsFile); }

bool Settings::LoadFrom(const std::wstring& path) {
  values.clear();
  std::string bytes;
  if (ReadSettingsFile(path, bytes)) Parse(bytes);
  return HasRequiredKeys();
}

void Settings::Parse(std::string_view bytes) {
  values.clear();
  ForEachEntry(bytes, [this](std::string_view key, std::string_view value) {
    values[LowerAscii(Widen(key))] = ValueText(value);
  });
}

std::optional<std::string> ReadSettingBytes(const std::wstring& key, const std::wstring& path) {
  std::string bytes;
  if (!ReadSettingsFile(path, bytes)) return std::nullopt;
  std::optional<std::string> found;
  ForEachEntry(bytes, [&](std::string_view entryKey, std::string_view value) {
    if (LowerAscii(Widen(entryKey)) == key) found = std::string(value);
  });
  return found;
}

std::wstring Settings::GetValue(const std::wstring& key) const {
  const auto found = values.find(key);
  return found == values.end() ? std::wstring() : found->second;
}

bool Settings::HasRequiredKeys() const {
  if (GetValue(L"game").empty()) return false;
  return !GetValue(L"game_exe").empty();
}
