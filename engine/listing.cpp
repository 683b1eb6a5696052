// The listing of a run: requesting it, reading it into the listing list, and the outdated test.
#include <algorithm>
#include <chrono>
#include <vector>

#include "common/names.h"
#include "common/text.h"
#include "engine/listing_reader.h"
#include "engine/name_rules.h"
#include "engine/update_manager.h"
#include "protocol/extended_listing.h"
#include "protocol/query_encoding.h"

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
  // Each file is looked at once, as its line arrives: a current file leaves no entry behind, and
  // a file the player changes later in the run keeps no stale digest in the record (SaveRecord
  // drops an entry whose file's identity changed), so the next run looks again.
  const auto triage = [this](const std::vector<ListingReader::Line>& lines, std::vector<ListingReader::Use>& uses) {
    const std::vector<std::optional<Md5Value>> local =
        m_digests.DigestAll(lines.size(), [&](std::size_t i) -> const std::string& { return lines[i].name; });
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const bool outdated = !local[i] || !lines[i].digest.Valid() || !(*local[i] == lines[i].digest);
      uses[i] = outdated                          ? ListingReader::Use::Fetch
                : IsSelfUpdateName(lines[i].name) ? ListingReader::Use::Keep
                                                  : ListingReader::Use::Drop;
    }
  };
  return std::make_unique<ListingReader>(m_dirs, std::move(policy), kMaxListingBody, triage);
}

bool UpdateManager::RequestListing(const std::string& gameName) {
  ClearListing();
  m_acceptedRelease = 0;
  // Our clients read a listing of any size, and the extended one where the server has it.
  const std::string query = ListingQuery(gameName, names::kPlatform, kExtendedForm);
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

  // The reader kept the outdated lines only; they are counted in order.
  for (const ListingReader::Line& line : reader.Lines()) {
    if (RunLogEnabled()) LogStep("outdated: " + line.name + (FileExists(ToWide(line.name)) ? " (digest differs)" : " (missing)"));
    {
      std::lock_guard guard(m_lock);
      ++m_filesTotal;
    }
    if (line.extended) CountFileSize(line.name, static_cast<std::int64_t>(line.extended->size));
  }
  // Abort while the listed files were digested: the verdicts are void, and the run ends here.
  if (IsAbortRequested()) {
    ClearListing();
    g_updateResult = UPDATE_ABORTED;
    return false;
  }
  return true;
}
