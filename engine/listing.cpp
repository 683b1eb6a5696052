// The listing of a run: requesting it, reading it into the listing list, and the outdated test.
#include <algorithm>
#include <chrono>
#include <vector>

#include "common/names.h"
#include "common/text.h"
#include "engine/listing_reader.h"
#include "engine/name_rules.h"
#include "engine/update_manager.h"
#include "transport/extended_listing.h"
#include "transport/query_encoding.h"

namespace {

std::int64_t SecondsSince1970() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The Updater's own files, which the self-update fetches whether or not they are outdated.
bool IsSelfUpdateName(const std::string& name) {
  const auto is = [&](const wchar_t* own) {
    const std::wstring_view wide(own);
    return name.size() == wide.size() && EqualsIgnoringAsciiCase(std::wstring_view(ToWide(name)), wide);
  };
  return is(names::kUpdaterFile) || is(names::kSettingsFile);
}

}  // namespace

void UpdateManager::ClearListing() { m_dirs.clear(); }

bool HasDirectoryHeader(const char* body, std::size_t length) {
  DirectoryHeaderScan scan;
  scan.Feed(std::string_view(body, length));
  return scan.Found();
}

bool UpdateManager::IsFileOutdated(const Md5Value& digest, const std::string& fileName) {
  const std::optional<std::string> local = m_digests.Get(fileName);
  return !local || !digest.Matches(*local);
}

void UpdateManager::SetUpdateKeys(std::vector<Ed25519PublicKey> keys, std::uint64_t minimumRelease) {
  m_updateKeys = std::move(keys);
  m_minimumRelease = minimumRelease;
  m_verifySha256 = !m_updateKeys.empty();
}

std::unique_ptr<ListingReader> UpdateManager::MakeListingReader() {
  std::optional<SignaturePolicy> policy;
  if (!m_updateKeys.empty()) {
    policy = SignaturePolicy{m_updateKeys, m_gameName, names::kPlatform, SecondsSince1970(), m_minimumRelease};
  }
  return std::make_unique<ListingReader>(m_dirs, std::move(policy));
}

bool UpdateManager::RequestListing(const std::string& gameName) {
  ClearListing();
  m_acceptedRelease = 0;
  // Our clients read a listing of any size, and the extended one where the server has it.
  const std::string query = ListingQuery(gameName, names::kPlatform) + "&" + kListingCapabilityName + "=" +
                            kListingCapabilityValue;
  const std::unique_ptr<ListingReader> reader = MakeListingReader();
  bool readerStopped = false;
  const auto take = [&](std::string_view piece) {
    if (reader->Feed(piece)) return true;
    readerStopped = true;
    return false;
  };
  std::int64_t received = 0;
  const RunLogTimer timer;
  const TransportStatus status = StreamUpdateScript(GetServerConnection(), Get, query.c_str(), REQUEST_CONTEXT,
                                                    take, received, TransferControlOfRun());
  LogStep("listing request: " + std::string(StatusName(status)) + ", " + std::to_string(received) + " bytes", timer);
  if (status != Success && !readerStopped) {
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
  return AdoptListing(*reader);
}

bool UpdateManager::AcceptListing(const char* body, std::size_t length) {
  ClearListing();
  const std::unique_ptr<ListingReader> reader = MakeListingReader();
  reader->Feed(std::string_view(body, length));
  return AdoptListing(*reader);
}

bool UpdateManager::AdoptListing(ListingReader& reader) {
  switch (reader.Finish()) {
    case ListingVerdict::Accepted:
      break;
    case ListingVerdict::TooLarge:
    case ListingVerdict::Rejected:
      LogStep("listing rejected: " + reader.Why());
      return false;
    case ListingVerdict::Unverified:
      // Nothing of it is acted on: the server cannot be used now, and the player is told why.
      g_updateResult = UPDATE_NO_CONNECTION;
      g_updateUnverified = true;
      LogStep("listing not verified: " + reader.Why());
      return false;
    case ListingVerdict::NotAListing:
      // A body without a single directory header is no listing at all (a portal's or a proxy's
      // page): the server cannot be used now.
      g_updateResult = UPDATE_NO_CONNECTION;
      LogStep("listing refused: " + reader.Why());
      return false;
  }
  m_acceptedRelease = reader.Release();
  if (!m_updateKeys.empty()) LogStep("listing verified: release " + std::to_string(m_acceptedRelease));

  // Only an accepted listing is digested: every file at once on all cores, then each line's
  // outdated test in order from the cache.
  // A slice at a time, so that a listing of 100,000 names is not copied whole once more.
  constexpr std::size_t kPrefetchSlice = 4096;
  std::vector<std::string> narrowNames;
  for (std::size_t start = 0; start < reader.Lines().size(); start += kPrefetchSlice) {
    narrowNames.clear();
    const std::size_t end = std::min(reader.Lines().size(), start + kPrefetchSlice);
    for (std::size_t i = start; i < end; ++i) narrowNames.push_back(*reader.Lines()[i].name);
    m_digests.Prefetch(narrowNames);
  }
  for (const ListingReader::Line& line : reader.Lines()) {
    const bool outdated = IsFileOutdated(*line.digest, *line.name);
    // The download needs the listed size and SHA-256 of what it fetches, and nothing else.
    if (line.extended && (outdated || IsSelfUpdateName(*line.name))) line.dir->extended[*line.name] = *line.extended;
    if (!outdated) continue;
    if (RunLogEnabled()) LogStep("outdated: " + *line.name + (FileExists(ToWide(*line.name)) ? " (digest differs)" : " (missing)"));
    {
      std::lock_guard guard(m_lock);
      ++m_filesTotal;
    }
    if (line.extended) CountFileSize(*line.name, static_cast<std::int64_t>(line.extended->size));
  }
  // Abort while the listed files were digested: the verdicts are void, and the run ends here.
  if (IsAbortRequested()) {
    ClearListing();
    g_updateResult = UPDATE_ABORTED;
    return false;
  }
  return true;
}
