#include "common/program_info.h"

#include <algorithm>

InfoRequest FindInfoRequest(const std::vector<std::wstring>& arguments) {
  if (arguments.size() != 1) return InfoRequest::None;
  if (arguments[0] == L"--help") return InfoRequest::Help;
  if (arguments[0] == L"--version") return InfoRequest::Version;
  return InfoRequest::None;
}

std::vector<UsageEntry> EnvironmentEntries() {
  return {
      {L"KESTRUNE_UPDATE_SERVER=host[:port]", L"the update server (also http:// or https://)"},
      {L"KESTRUNE_CA_FILE=path", L"over https, trust only the authorities in path", true},
      {L"KESTRUNE_UPDATER_UI=gtk|text", L"the window or the terminal", true},
      {L"KESTRUNE_WAIT_FOR_GAME=1", L"Start returns only when the game has ended"},
      {L"KESTRUNE_LOG=path", L"append a log of the run to path"},
  };
}

namespace {

void AppendEntries(std::wstring& text, const std::vector<UsageEntry>& entries, UsageStyle style) {
  std::size_t width = 0;
  for (const UsageEntry& entry : entries) width = std::max(width, entry.name.size());
  for (const UsageEntry& entry : entries) {
    if (entry.linuxOnly && !style.linuxEntries) continue;
    if (style.layout == UsageLayout::Columns) {
      text += L"  " + entry.name + std::wstring(width - entry.name.size() + 2, L' ') + entry.text + L"\n";
    } else {
      text += entry.name + L"\n      " + entry.text + L"\n";
    }
  }
}

}  // namespace

std::wstring LayOutUsage(const Usage& usage, UsageStyle style) {
  std::wstring text = usage.synopsis + L"\n" + usage.summary + L"\n";
  if (style.layout == UsageLayout::Stacked) text += L"\n";
  AppendEntries(text, usage.entries, style);
  text += L"\nEnvironment:\n";
  AppendEntries(text, EnvironmentEntries(), style);
  return text;
}

std::wstring InfoText(InfoRequest request, const std::wstring& program, const Usage& usage) {
  if (request == InfoRequest::Version) return program + L" " KESTRUNE_VERSION L"\n";
  return LayOutUsage(usage, PlatformUsageStyle());
}
