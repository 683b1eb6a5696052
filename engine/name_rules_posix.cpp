/*
 * Builds the POSIX key by splitting at '/', dropping empty and "." parts ("a//./b" gives "a/b")
 * and refusing any ".." part, with case kept.
 */
#include "engine/name_rules.h"

#include "common/text.h"

std::optional<std::wstring> LocalNameKey(std::string_view name) {
  std::string key;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t slash = name.find('/', start);
    if (slash == std::string_view::npos) slash = name.size();
    const std::string_view part = name.substr(start, slash - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") {
      if (!key.empty()) key += '/';
      key += part;
    }
    start = slash + 1;
  }
  return ToWide(key);
}
