// The listing of a run: requesting it, reading it line by line, and the outdated test.
#include <climits>
#include <cstring>
#include <vector>

#include "common/names.h"
#include "common/text.h"
#include "engine/name_rules.h"
#include "engine/update_manager.h"
#include "transport/query_encoding.h"

namespace {

constexpr std::size_t kLineBuffer = kMaxLine + 1;    // a line of 256 bytes or more ends the reading
constexpr std::size_t kFieldBuffer = kMaxField + 1;  // a field of 128 bytes or more is invalid

bool IsLineEnd(char c) { return c == '\0' || c == '\n' || c == '\r'; }

bool StartsWithDirPrefix(std::string_view line) {
  return line.size() > 4 && EqualsIgnoringAsciiCase(line.substr(0, 4), std::string_view("dir:"));
}

// Reads a count the way the C library's atoi does (white space, one sign, digits), clamped to
// the 32-bit range instead of overflowing.
std::int32_t ReadCount(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > INT_MAX) value = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<std::int32_t>(value);
}


}  // namespace

bool NextToken(std::size_t length, std::size_t& position, const char* text, char delimiter,
               std::string& output, std::size_t maximum) {
  output.clear();
  if (text == nullptr || position >= length) return false;
  std::size_t count = 0;
  while (position + count < length) {
    const char c = text[position + count];
    if (IsLineEnd(c) || c == delimiter) break;
    ++count;
  }
  if (count >= maximum) return false;
  output.assign(text + position, count);
  const std::size_t stop = position + count;
  position = stop + 1;
  if (stop + 1 < length && text[stop] == '\r' && text[stop + 1] == '\n') ++position;
  return true;
}

bool IsSafeListedName(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  if (!IsPlatformSafeName(name)) return false;
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t slash = name.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? name.size() : slash;
    const std::string_view part = name.substr(start, end - start);
    if (part == "..") return false;
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  // temp.dat in the folder itself is where every download lands before it is moved.
  return !(parts.size() == 1 && EqualsIgnoringAsciiCase(parts.front(), std::string_view("temp.dat")));
}

void UpdateManager::ClearListing() { m_dirs.clear(); }

bool UpdateManager::IsFileOutdated(const std::wstring& digest, const std::wstring& fileName) {
  const std::string name = ToNarrow(fileName);
  const std::string listed = ToNarrow(digest);
  const std::optional<std::string> local = m_digests.Get(name);
  if (!local) return true;
  return !EqualsIgnoringAsciiCase(std::string_view(*local), std::string_view(listed));
}

bool UpdateManager::ParseListingLine(std::string_view line) {
  const char* text = line.data();
  const std::size_t length = line.size();
  std::size_t position = 0;
  std::string first;
  std::string second;

  if (StartsWithDirPrefix(line)) {
    if (!NextToken(length, position, text, ',', first, kFieldBuffer)) return false;
    if (first.size() - 4 > kMaxDirName) return false;  // the name must fit the request's limits
    if (!NextToken(length, position, text, ',', second, kFieldBuffer)) return false;
    const std::int32_t count = ReadCount(second);
    if (count <= 0) return false;
    auto dir = std::make_unique<DirInfo>();
    dir->name = first.substr(4);
    dir->count = count;
    m_dirs.push_back(std::move(dir));
    return true;
  }
  if (m_dirs.empty()) return true;  // text before the first header is not part of the listing

  if (!NextToken(length, position, text, ',', first, kFieldBuffer)) return false;
  if (!NextToken(length, position, text, ',', second, kFieldBuffer)) return false;
  if (first.empty() || second.empty()) return false;
  if (!IsSafeListedName(first)) return false;
  const std::wstring name = ToWide(first);
  const std::wstring digest = ToWide(second);
  m_dirs.back()->files[name] = digest;
  if (IsFileOutdated(digest, name)) {
    std::lock_guard guard(m_lock);
    ++m_filesTotal;
  }
  return true;
}

void UpdateManager::PrefetchListedDigests(const char* body, std::size_t length) {
  std::vector<std::string> names;
  std::size_t position = 0;
  std::string line;
  bool inDirectory = false;
  while (NextToken(length, position, body, '\n', line, kLineBuffer)) {
    if (line.empty()) continue;
    if (StartsWithDirPrefix(line)) {
      inDirectory = true;
      continue;
    }
    if (!inDirectory) continue;
    std::size_t fieldPosition = 0;
    std::string name;
    if (NextToken(line.size(), fieldPosition, line.c_str(), ',', name, kFieldBuffer) &&
        IsSafeListedName(name)) {
      names.push_back(std::move(name));
    }
  }
  m_digests.Prefetch(names);
}

bool UpdateManager::RequestListing(const std::string& gameName) {
  ClearListing();
  const std::string query = ListingQuery(gameName, names::kPlatform);
  std::vector<char> body(static_cast<std::size_t>(kListingCapacity) + 4, '\0');
  std::int32_t received = 0;
  const TransportStatus status = RequestUpdateScript(GetServerConnection(), Get, query.c_str(), body.data(),
                                                     kListingCapacity, REQUEST_CONTEXT, received);
  if (status != Success) {
    g_updateResult = UPDATE_NO_CONNECTION;
    ClearListing();
    return false;
  }
  body[static_cast<std::size_t>(received)] = '\0';
  return AcceptListing(body.data(), static_cast<std::size_t>(received));
}

bool UpdateManager::AcceptListing(const char* body, std::size_t length) {
  PrefetchListedDigests(body, length);

  bool valid = true;
  std::size_t position = 0;
  std::string line;
  while (NextToken(length, position, body, '\n', line, kLineBuffer)) {
    if (!line.empty() && valid) valid = ParseListingLine(line);
  }
  if (valid && m_dirs.empty()) valid = false;
  if (valid) {
    for (const auto& dir : m_dirs) {
      if (static_cast<std::size_t>(dir->count) != dir->files.size()) {
        valid = false;
        break;
      }
    }
  }
  if (!valid) ClearListing();
  return valid;
}
