#include "engine/listing_reader.h"

#include "common/text.h"

ListingReader::ListingReader(std::vector<std::unique_ptr<ListedDir>>& dirs,
                             std::optional<SignaturePolicy> policy, std::size_t maxBody, Triage triage)
    : m_dirs(dirs),
      m_parser(*this, ListingLimits{maxBody, kPackedForm.maxLine, kMaxField, kMaxDirName}, kPackedForm),
      m_triage(std::move(triage)),
      m_maxBody(maxBody) {
  if (policy) m_check = std::make_unique<SignedListingCheck>(std::move(*policy));
}

bool ListingReader::OnDirectory(std::string_view name, std::int32_t count) {
  auto dir = std::make_unique<ListedDir>();
  dir->name = std::string(name);
  dir->count = count;
  m_dirs.push_back(std::move(dir));
  return true;
}

bool ListingReader::OnLeadingLine(std::string_view line) {
  // Other text before the first header is no part of the listing. Two pack lines name no pack:
  // its files are then fetched one by one.
  if (std::optional<PackLine> pack = ParsePackLine(line)) {
    m_pack = ++m_packLines == 1 ? std::move(pack) : std::nullopt;
  }
  return true;
}

bool ListingReader::OnFile(std::string_view name, std::string_view digest) {
  return OnFileLine(name, digest, {});
}

namespace {

// Lines triaged at once: enough to keep every core busy digesting, few enough to hold.
constexpr std::size_t kBatch = 4096;

}  // namespace

bool ListingReader::OnFileLine(std::string_view name, std::string_view digest,
                               const std::optional<ExtendedFileFields>& fields) {
  if (!IsSafeListedName(name)) return false;
  m_newInDirectory = m_names.AddInDirectory(name, static_cast<std::uint32_t>(m_dirs.size()));
  if (!m_newInDirectory) return false;
  if (!fields) ++m_withoutExtended;
  m_batch.push_back(Line{m_dirs.back().get(), std::string(name), Md5Value::FromText(digest), fields});
  if (m_batch.size() >= kBatch) Settle();
  return true;
}

void ListingReader::Settle() {
  m_uses.assign(m_batch.size(), Use::Fetch);
  if (m_triage && !m_batch.empty()) m_triage(m_batch, m_uses);
  for (std::size_t i = 0; i < m_batch.size(); ++i) {
    Line& line = m_batch[i];
    ListedDir& dir = *line.dir;
    std::uint32_t fetched = 0;
    if (m_uses[i] == Use::Fetch) {
      fetched = m_fetched.Insert(line.name).first;
    } else if (m_uses[i] == Use::Drop && m_fetched.Find(line.name)) {
      // An earlier line's download will change this file: its own entry decides after that.
      m_uses[i] = Use::Keep;
    }
    // The same name again in its folder: the folder's entry is what its last line says.
    if (m_uses[i] == Use::Drop) {
      dir.files.Erase(line.name);
      continue;
    }
    // The download needs the listed size and SHA-256 of what it fetches, and nothing else.
    dir.files.Set(line.name, line.digest, line.extended);
    if (m_uses[i] == Use::Fetch) {
      m_outdated.push_back(OutdatedEntry{fetched, line.extended.has_value(), line.extended ? line.extended->size : 0, line.digest});
    }
  }
  m_batch.clear();
}

bool ListingReader::Feed(std::string_view bytes) {
  if (m_tooLarge) return false;
  if (bytes.size() > m_maxBody - m_received) {
    m_tooLarge = true;
    return false;
  }
  m_received += bytes.size();
  m_scan.Feed(bytes);
  if (m_check) {
    bytes = m_check->Feed(bytes);
    // Nothing after a failed check can make the listing acceptable.
    if (m_check->Error() != SignatureError::None) return false;
  }
  if (!m_parserFailed && !m_parser.Feed(bytes)) m_parserFailed = true;
  // A signed body is read to its end even when a line breaks the rules: only a body that is what
  // the publisher signed may say the listing is broken (code 0) rather than unverified.
  return !m_parserFailed || m_check != nullptr;
}

ListingVerdict ListingReader::Fail(ListingVerdict verdict, std::string why) {
  m_why = std::move(why);
  m_dirs.clear();
  m_pack.reset();
  m_batch.clear();
  m_outdated.clear();
  m_fetched.Clear();
  return verdict;
}

ListingVerdict ListingReader::Finish() {
  if (m_tooLarge) {
    return Fail(ListingVerdict::TooLarge, "the listing is larger than " + std::to_string(m_maxBody) + " bytes");
  }
  if (m_check) {
    const SignatureError error = m_check->Finish();
    if (error != SignatureError::None) return Fail(ListingVerdict::Unverified, Describe(error));
  }
  if (!m_scan.Found()) return Fail(ListingVerdict::NotAListing, "no directory header: not a listing");
  const bool parsed = !m_parserFailed && m_parser.Finish();
  // Only the reading, last line included, needs the names seen so far.
  m_names = ListedNames();
  if (!parsed) {
    return Fail(ListingVerdict::Rejected, "line " + std::to_string(m_parser.ErrorLine()) + " breaks the listing's rules");
  }
  if (m_check && m_withoutExtended > 0) {
    return Fail(ListingVerdict::Unverified, "a signed listing without the SHA-256 of every file");
  }
  Settle();
  m_batch = {};
  m_uses = {};
  return ListingVerdict::Accepted;
}

ListingReader::OutdatedLine ListingReader::Outdated(std::size_t index) const {
  const OutdatedEntry& line = m_outdated[index];
  return OutdatedLine{m_fetched.Name(line.name), line.digest,
                      line.sized ? std::optional<std::uint64_t>(line.size) : std::nullopt};
}
