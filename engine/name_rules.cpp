#include "engine/name_rules.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "common/names.h"
#include "common/text.h"
#include "common/utf8.h"
#include "protocol/listed_names.h"

bool IsSafeListedName(std::string_view name) {
  // The listing forms we ask for carry names in UTF-8; other bytes would land under a name nobody
  // published.
  if (!IsValidUtf8(name)) return false;
  if (!IsAcceptableListedName(names::kBuildPlatform, name)) return false;
  const std::optional<std::wstring> key = LocalNameKey(name);
  if (!key || key->empty()) return false;
  // The reserved names once more through the platform's own resolution (on Windows, letters
  // beyond A-Z in one case too). Resolved once: this is asked for every line of a listing.
  static const std::vector<std::optional<std::wstring>> reservedKeys = [] {
    std::vector<std::optional<std::wstring>> keys;
    for (const std::string& reserved : clientfiles::ReservedNames(names::kBuildPlatform)) {
      keys.push_back(LocalNameKey(reserved));
    }
    return keys;
  }();
  if (std::find(reservedKeys.begin(), reservedKeys.end(), key) != reservedKeys.end()) return false;
  // Nor a folder where one of them belongs ("temp.dat/x").
  std::string_view first = name;
  while (first.substr(0, 2) == "./" || first.substr(0, 1) == "/") first.remove_prefix(first.front() == '/' ? 1 : 2);
  if (const std::size_t slash = first.find('/'); slash != std::string_view::npos) {
    const std::optional<std::wstring> folderKey = LocalNameKey(first.substr(0, slash));
    if (std::find(reservedKeys.begin(), reservedKeys.end(), folderKey) != reservedKeys.end()) return false;
  }
  // The Updater and its settings are replaced only through the self-update, under their own
  // spelling; any other spelling of them would bypass it.
  static const std::vector<std::pair<std::string, std::optional<std::wstring>>> ownKeys = [] {
    std::vector<std::pair<std::string, std::optional<std::wstring>>> keys;
    for (const wchar_t* own : {names::kUpdaterFile, names::kSettingsFile}) {
      keys.emplace_back(ToNarrow(own), LocalNameKey(ToNarrow(own)));
    }
    return keys;
  }();
  for (const auto& [ownNarrow, ownKey] : ownKeys) {
    if (key == ownKey && !EqualsIgnoringAsciiCase(name, std::string_view(ownNarrow))) return false;
  }
  return true;
}

std::optional<bool> ListedNames::AddInDirectory(std::string_view name, std::uint32_t directory) {
  const std::optional<std::wstring> key = LocalNameKey(name);
  if (!key) return std::nullopt;
  const std::uint64_t hash =
      NameSet::HashOf(std::string_view(reinterpret_cast<const char*>(key->data()), key->size() * sizeof(wchar_t)));
  const std::optional<std::uint32_t> first =
      m_spellings.Find(hash, [&](std::string_view known) { return LocalNameKey(known) == key; });
  if (first) {
    if (m_spellings.Name(*first) != name) return std::nullopt;
    const bool fresh = m_lastDirectory[*first] != directory;
    m_lastDirectory[*first] = directory;
    return fresh;
  }
  m_spellings.Add(name, hash);
  m_lastDirectory.push_back(directory);
  return true;
}
