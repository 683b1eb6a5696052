#pragma once
// The installation's configuration, Settings.dat: lines of key=value, read byte for byte as
// characters U+0000..U+00FF.
#include <map>
#include <string>
#include <string_view>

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
