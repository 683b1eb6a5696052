#include "data/settings.h"

#include "common/ascii_case.h"
#include "common/files.h"
#include "common/names.h"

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

// Only the 26 capitals A to Z: the result must not depend on any locale.
std::wstring LowerAscii(std::wstring text) {
  for (wchar_t& c : text) c = AsciiLower(c);
  return text;
}

}  // namespace

namespace {

// A settings file is a few lines; anything larger is not one, and is not held in memory.
constexpr std::size_t kMaxSettingsBytes = 64 * 1024;

}  // namespace

bool Settings::Load() { return LoadFrom(names::kSettingsFile); }

bool Settings::LoadFrom(const std::wstring& path) {
  values.clear();
  std::string bytes;
  // Held exclusively while reading: a file that someone else has open fails like a missing one,
  // and so does one past the size limit.
  if (ReadFileExclusive(path, bytes, kMaxSettingsBytes)) Parse(bytes);
  return HasRequiredKeys();
}

void Settings::Parse(std::string_view bytes) {
  values.clear();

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

    values[LowerAscii(Widen(Trim(key)))] = Widen(Trim(value));
  }
}

std::wstring Settings::GetValue(const std::wstring& key) const {
  const auto found = values.find(key);
  return found == values.end() ? std::wstring() : found->second;
}

bool Settings::HasRequiredKeys() const {
  if (GetValue(L"game").empty()) return false;
  return !GetValue(L"game_exe").empty();
}
