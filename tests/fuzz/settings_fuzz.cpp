// The settings reader: any file content gives trimmed, lower-cased keys and trimmed values of
// single-byte characters, the file read from disk gives what the text gives, and the entries
// written back as lines read back the same.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/text.h"
#include "data/settings.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

bool IsBlank(wchar_t c) { return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0; }

const std::filesystem::path& ScratchFile() {
  static const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("settings-fuzz-" + std::to_string(::getpid()) + ".dat");
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  Settings parsed;
  parsed.Parse(bytes);

  std::wstring rendered;
  for (const auto& [key, value] : parsed.values) {
    for (const wchar_t c : key) {
      FUZZ_CHECK(c <= 0xFF && !(c >= L'A' && c <= L'Z'));
      FUZZ_CHECK(c != L'=' && c != L'\n' && c != L'\0' && c != 0x1A);
    }
    for (const wchar_t c : value) FUZZ_CHECK(c <= 0xFF && c != L'\n' && c != L'\0' && c != 0x1A);
    FUZZ_CHECK(key.empty() || (!IsBlank(key.front()) && !IsBlank(key.back())));
    FUZZ_CHECK(value.empty() || (!IsBlank(value.front()) && !IsBlank(value.back())));
    if (!key.empty() && !value.empty()) rendered += key + L"=" + value + L"\n";
  }
  FUZZ_CHECK(parsed.HasRequiredKeys() == (!parsed.GetValue(L"game").empty() && !parsed.GetValue(L"game_exe").empty()));

  // Entries that survive being written back read back unchanged.
  Settings again;
  again.Parse(ToNarrow(rendered));
  for (const auto& [key, value] : parsed.values) {
    if (key.empty() || value.empty()) continue;
    FUZZ_CHECK(again.GetValue(key) == value);
  }

  // The file on disk reads as its text does (a file far larger than any settings may be refused
  // as broken instead).
  if (bytes.size() > 64 * 1024) return 0;
  {
    std::ofstream out(ScratchFile(), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  Settings loaded;
  const bool required = loaded.LoadFrom(ScratchFile().wstring());
  FUZZ_CHECK(loaded.values == parsed.values);
  FUZZ_CHECK(required == parsed.HasRequiredKeys());
  std::error_code ignored;
  std::filesystem::remove(ScratchFile(), ignored);
  return 0;
}
