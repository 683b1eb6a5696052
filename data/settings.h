#pragma once
// The installation's configuration, Settings.dat: lines of key=value, read byte for byte as
// characters U+0000..U+00FF, except a value written in UTF-8 (valid, with bytes above 127), which
// is read as UTF-8 (common/text.h).
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/names.h"

class Settings {
 public:
  Settings() = default;
  virtual ~Settings() = default;

  // Reads Settings.dat from the current directory; true when "game" and "game_exe" are set.
  bool Load();
  // Same, from another file (tests, tools).
  bool LoadFrom(const std::wstring& path);
  // Parses file content as Load would find it.
  void Parse(std::string_view bytes);

  // Value stored under exactly `key` (case-sensitive, untrimmed); empty when absent.
  std::wstring GetValue(const std::wstring& key) const;
  bool HasRequiredKeys() const;

  std::map<std::wstring, std::wstring> values;
};

// The value of `key` (lower case) in Settings.dat as the bytes the file holds, trimmed: for what
// must reach the update server unchanged, as the game's name does. Nothing when the file cannot be
// read or has no such entry.
std::optional<std::string> ReadSettingBytes(const std::wstring& key, const std::wstring& path = names::kSettingsFile);
