#include "server/pack_layout.h"

#include <sys/stat.h>

#include <algorithm>

#include "common/file_identity_posix.h"
#include "server/game_catalog.h"

namespace {

// The digest's first half names a pack: 128 bits never meet by chance.
constexpr std::size_t kDigestHexDigits = 32;

class PackFiles : public ByteSource {
 public:
  PackFiles(const GameCatalog& catalog, std::string game, std::string platform,
            std::shared_ptr<const PackLayout> layout)
      : m_catalog(catalog), m_game(std::move(game)), m_platform(std::move(platform)), m_layout(std::move(layout)) {}

  std::optional<std::size_t> Read(std::uint64_t offset, char* buffer, std::size_t capacity) override {
    const PackMember& member = m_layout->MemberAt(offset);
    if (&member != m_open) {
      // One file open at a time, each read from the one descriptor it was opened with.
      m_file.reset();
      m_open = nullptr;
      UniqueFd fd;
      struct stat info {};
      if (m_catalog.OpenFile(m_game, m_platform, m_layout->dirs[member.dir], member.path, fd, info) !=
              LookupStatus::Ok ||
          !(IdentityOf(info) == member.identity)) {
        return std::nullopt;
      }
      m_file = std::make_unique<FileSource>(std::move(fd), member.identity);
      m_open = &member;
    }
    const std::uint64_t within = offset - member.offset;
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(capacity, member.size - within));
    return m_file->Read(within, buffer, wanted);
  }

 private:
  const GameCatalog& m_catalog;
  const std::string m_game;
  const std::string m_platform;
  const std::shared_ptr<const PackLayout> m_layout;
  const PackMember* m_open = nullptr;  // the member m_file reads
  std::unique_ptr<FileSource> m_file;
};

}  // namespace

const PackMember& PackLayout::MemberAt(std::uint64_t offset) const {
  // The last member that starts at or before the offset: of members at one offset, the empty
  // ones come first or lie at the end of the one before.
  const auto after = std::upper_bound(members.begin(), members.end(), offset,
                                      [](std::uint64_t at, const PackMember& member) { return at < member.offset; });
  return *std::prev(after);
}

std::optional<std::uint64_t> PackBuilder::Add(const std::string& dir, const std::string& path, std::uint64_t size,
                                              const Sha256Digest& sha256, const FileIdentity& identity) {
  if (size >= kPackedFileLimit) return std::nullopt;
  if (m_layout.dirs.empty() || m_layout.dirs.back() != dir) m_layout.dirs.push_back(dir);
  const std::uint64_t offset = m_layout.size;
  m_layout.members.push_back({m_layout.dirs.size() - 1, path, offset, size, identity});
  m_layout.size += size;
  // Sizes first, little-endian, so no two sequences of files digest alike.
  unsigned char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(size >> (8 * i));
  m_digest.Update(bytes, sizeof bytes);
  m_digest.Update(sha256.data(), sha256.size());
  return offset;
}

std::optional<PackLayout> PackBuilder::Finish(std::string_view idPrefix) {
  if (m_layout.size == 0) return std::nullopt;
  const std::optional<Sha256Digest> digest = m_digest.Finish();
  if (!digest) return std::nullopt;
  m_layout.digest = Sha256ToHex(*digest).substr(0, kDigestHexDigits);
  m_layout.id = std::string(idPrefix) + m_layout.digest;
  return std::move(m_layout);
}

std::unique_ptr<ByteSource> PackSource(const GameCatalog& catalog, std::string game, std::string platform,
                                       std::shared_ptr<const PackLayout> layout) {
  return std::make_unique<PackFiles>(catalog, std::move(game), std::move(platform), std::move(layout));
}
