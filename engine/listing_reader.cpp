#include "engine/listing_reader.h"

#include "common/text.h"

ListingReader::ListingReader(std::vector<std::unique_ptr<UpdateManager::DirInfo>>& dirs,
                             std::optional<SignaturePolicy> policy, std::size_t maxBody)
    : m_dirs(dirs),
      m_parser(*this, ListingLimits{maxBody, kMaxLine, kMaxField, kMaxDirName}),
      m_maxBody(maxBody) {
  if (policy) m_check = std::make_unique<SignedListingCheck>(std::move(*policy));
}

bool ListingReader::OnDirectory(std::string_view name, std::int32_t count) {
  auto dir = std::make_unique<UpdateManager::DirInfo>();
  dir->name = std::string(name);
  dir->count = count;
  m_dirs.push_back(std::move(dir));
  m_lineOfName.clear();
  return true;
}

bool ListingReader::OnFile(std::string_view name, std::string_view digest) {
  return OnFileLine(name, digest, {});
}

bool ListingReader::OnFileLine(std::string_view name, std::string_view digest, std::string_view rest) {
  if (!IsSafeListedName(name) || !m_names.Add(name)) return false;
  UpdateManager::DirInfo& dir = *m_dirs.back();
  std::optional<ExtendedFileFields> extended = ParseExtendedFields(rest);
  if (!extended) ++m_withoutExtended;
  const auto [entry, added] = dir.files.try_emplace(std::string(name));
  if (!added) {
    // The same name again in its folder: the earlier line keeps the digest it listed (its own
    // copy), the folder's entry takes the later one.
    Line& earlier = m_lines[m_lineOfName.at(&entry->first)];
    if (earlier.digest == &entry->second) {
      m_repeatedDigests.push_back(entry->second);
      earlier.digest = &m_repeatedDigests.back();
    }
  }
  entry->second = Md5Value::FromText(digest);
  m_lineOfName[&entry->first] = m_lines.size();
  m_lines.push_back(Line{&dir, &entry->first, &entry->second, extended});
  return true;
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
  m_lines.clear();
  m_repeatedDigests.clear();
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
  // The count must match what the folder's map holds, too.
  for (const auto& dir : m_dirs) {
    if (static_cast<std::size_t>(dir->count) != dir->files.size()) {
      return Fail(ListingVerdict::Rejected, "the count of folder " + dir->name + " differs from its files");
    }
  }
  if (m_check && m_withoutExtended > 0) {
    return Fail(ListingVerdict::Unverified, "a signed listing without the SHA-256 of every file");
  }
  m_lineOfName = {};
  return ListingVerdict::Accepted;
}
