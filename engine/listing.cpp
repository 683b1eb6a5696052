// The listing of a run: requesting it, reading it into the listing list, and the outdated test.
#include <vector>

#include "common/names.h"
#include "common/text.h"
#include "engine/name_rules.h"
#include "engine/update_manager.h"
#include "transport/listing_parser.h"
#include "transport/query_encoding.h"

namespace {

// Builds the listing list from what the parser reads; the name rules refuse what must not be
// written in the folder.
class ListingBuilder : public ListingSink {
 public:
  explicit ListingBuilder(std::vector<std::unique_ptr<UpdateManager::DirInfo>>& dirs) : m_dirs(dirs) {}

  bool OnDirectory(std::string_view name, std::int32_t count) override {
    auto dir = std::make_unique<UpdateManager::DirInfo>();
    dir->name = std::string(name);
    dir->count = count;
    m_dirs.push_back(std::move(dir));
    return true;
  }

  bool OnFile(std::string_view name, std::string_view digest) override {
    if (!IsSafeListedName(name) || !m_names.Add(name)) return false;
    const std::wstring wideName = ToWide(name);
    const std::wstring wideDigest = ToWide(digest);
    m_dirs.back()->files[wideName] = wideDigest;
    lines.emplace_back(wideName, wideDigest);
    narrowNames.emplace_back(name);
    return true;
  }

  std::vector<std::pair<std::wstring, std::wstring>> lines;  // every file line, in order
  std::vector<std::string> narrowNames;

 private:
  std::vector<std::unique_ptr<UpdateManager::DirInfo>>& m_dirs;
  ListedNames m_names;
};

}  // namespace

void UpdateManager::ClearListing() { m_dirs.clear(); }

bool HasDirectoryHeader(const char* body, std::size_t length) {
  const auto isLineEnd = [](char c) { return c == '\0' || c == '\n' || c == '\r'; };
  for (std::size_t start = 0; start < length;) {
    std::size_t end = start;
    while (end < length && !isLineEnd(body[end])) ++end;
    // A header by its prefix: "dir:" in any letter case and something after it, valid or not.
    if (end - start > 4 && EqualsIgnoringAsciiCase(std::string_view(body + start, 4), std::string_view("dir:")))
      return true;
    start = end + 1;
  }
  return false;
}

bool UpdateManager::IsFileOutdated(const std::wstring& digest, const std::wstring& fileName) {
  const std::string name = ToNarrow(fileName);
  const std::string listed = ToNarrow(digest);
  const std::optional<std::string> local = m_digests.Get(name);
  if (!local) return true;
  return !EqualsIgnoringAsciiCase(std::string_view(*local), std::string_view(listed));
}

bool UpdateManager::RequestListing(const std::string& gameName) {
  ClearListing();
  const std::string query = ListingQuery(gameName, names::kPlatform);
  std::vector<char> body(static_cast<std::size_t>(kListingCapacity) + 4, '\0');
  std::int32_t received = 0;
  const RunLogTimer timer;
  const TransportStatus status = RequestUpdateScript(GetServerConnection(), Get, query.c_str(), body.data(),
                                                     kListingCapacity, REQUEST_CONTEXT, received,
                                                     TransferControlOfRun());
  LogStep("listing request: " + std::string(StatusName(status)) + ", " + std::to_string(received) + " bytes", timer);
  if (status != Success) {
    // Abort is seen in every phase of the listing request, not only in a download. A 4xx reply
    // (no such game) is a listing the server refuses: rejected, as its error page always was.
    const int reply = LastReplyStatus();
    if (WasCancelled()) {
      g_updateResult = UPDATE_ABORTED;
    } else if (!(reply >= 400 && reply <= 499)) {
      g_updateResult = UPDATE_NO_CONNECTION;
    }
    ClearListing();
    return false;
  }
  body[static_cast<std::size_t>(received)] = '\0';
  // A body without a single directory header is no listing at all (a portal's or a proxy's
  // page): the server cannot be used now.
  if (!HasDirectoryHeader(body.data(), static_cast<std::size_t>(received))) {
    g_updateResult = UPDATE_NO_CONNECTION;
    return false;
  }
  const bool accepted = AcceptListing(body.data(), static_cast<std::size_t>(received));
  // Abort while the listed files were digested: the verdicts are void, and the run ends here.
  if (IsAbortRequested()) {
    ClearListing();
    g_updateResult = UPDATE_ABORTED;
    return false;
  }
  return accepted;
}

bool UpdateManager::AcceptListing(const char* body, std::size_t length) {
  ClearListing();
  ListingBuilder builder(m_dirs);
  ListingParser parser(builder);
  bool valid = parser.Feed(std::string_view(body, length)) && parser.Finish();
  // The map holds names as wide text; the count must match what it holds, too.
  for (const auto& dir : m_dirs) {
    if (!valid) break;
    if (static_cast<std::size_t>(dir->count) != dir->files.size()) valid = false;
  }
  if (!valid) {
    ClearListing();
    return false;
  }
  // Only an accepted listing is digested: every file at once on all cores, then each line's
  // outdated test in order from the cache.
  m_digests.Prefetch(builder.narrowNames);
  for (const auto& [name, digest] : builder.lines) {
    if (IsFileOutdated(digest, name)) {
      if (RunLogEnabled()) LogStep("outdated: " + ToNarrow(name) + (FileExists(name) ? " (digest differs)" : " (missing)"));
      std::lock_guard guard(m_lock);
      ++m_filesTotal;
    }
  }
  return true;
}
