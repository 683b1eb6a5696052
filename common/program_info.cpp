/*
 * Turns a program's arguments into an info request and builds the text that answers it.
 * FindInfoRequest reads the argument list, and InfoText gives a version line or hands off to
 * LayOutUsage. LayOutUsage writes the synopsis and summary, then the program's own entries, then
 * the shared environment entries, each list through AppendEntries in the platform's style. Columns
 * pads each name to the widest; Stacked puts each name on its own line and wraps its text with
 * Wrapped.
 */
#include "common/program_info.h"

#include <algorithm>

InfoRequest FindInfoRequest(const std::vector<std::wstring>& arguments) {
  // Only a lone argument counts: "--help" with anything beside it gives None.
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

// A message box wraps a long line at its own width, which the text cannot know: from its first
// column on, under the names. Lines this short fit every box.
constexpr std::size_t kStackedWidth = 44;
constexpr const wchar_t* kStackedIndent = L"      ";

// `text` as lines of at most kStackedWidth, each starting with `indent`; a word longer than a
// line stands alone.
std::wstring Wrapped(const std::wstring& text, const std::wstring& indent) {
  // `line` always starts with the indent, so a line no longer than the indent holds no word yet.
  // Both tests below rely on that, so the first word on a line is never wrapped and gets no
  // leading space.
  std::wstring out, line = indent;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find(L' ', at);
    if (end == std::wstring::npos) end = text.size();
    const std::wstring word = text.substr(at, end - at);
    // Example: a line of 40 characters and a 4-character word give 40 + 1 + 4 = 45, which is past
    // 44, so the line is written out and the word starts the next one.
    if (line.size() > indent.size() && line.size() + 1 + word.size() > kStackedWidth) {
      out += line + L"\n";
      line = indent;
    }
    if (line.size() > indent.size()) line += L' ';
    line += word;
    at = end + 1;
  }
  // An empty text still gives one line holding only the indent.
  return out + line + L"\n";
}

void AppendEntries(std::wstring& text, const std::vector<UsageEntry>& entries, UsageStyle style) {
  std::size_t width = 0;
  // The width is taken over every entry, including those skipped below.
  for (const UsageEntry& entry : entries) width = std::max(width, entry.name.size());
  for (const UsageEntry& entry : entries) {
    if (entry.linuxOnly && !style.linuxEntries) continue;
    if (style.layout == UsageLayout::Columns) {
      // Example: width 10 and the name "--help" (6) give 10 - 6 + 2 = 6 spaces, so each text
      // starts two columns past the longest name.
      text += L"  " + entry.name + std::wstring(width - entry.name.size() + 2, L' ') + entry.text + L"\n";
    } else {
      text += entry.name + L"\n" + Wrapped(entry.text, kStackedIndent);
    }
  }
}

}  // namespace

std::wstring LayOutUsage(const Usage& usage, UsageStyle style) {
  std::wstring text = usage.synopsis + L"\n";
  if (style.layout == UsageLayout::Stacked) {
    text += Wrapped(usage.summary, L"") + L"\n";
  } else {
    text += usage.summary + L"\n";
  }
  AppendEntries(text, usage.entries, style);
  text += L"\nEnvironment:\n";
  AppendEntries(text, EnvironmentEntries(), style);
  return text;
}

std::wstring InfoText(InfoRequest request, const std::wstring& program, const Usage& usage) {
  // Adjacent literals join at compile time, so KESTRUNE_VERSION must expand to a wide string
  // literal. Help and None both give the usage.
  if (request == InfoRequest::Version) return program + L" " KESTRUNE_VERSION L"\n";
  return LayOutUsage(usage, PlatformUsageStyle());
}
