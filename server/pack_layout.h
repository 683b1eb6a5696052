#pragma once
// A listing's pack (protocol/packed_listing.h): every listed file smaller than kPackedFileLimit,
// end to end in listing order, so that a client fetches many small files with a few range
// requests. The layout says where each file's bytes lie. The pack's ID is a digest of its files'
// sizes and SHA-256 digests in that order: one ID is always the same bytes, and a pack whose files
// changed has another. update-server reads a pack's ranges from the files themselves; export
// writes it as one file of the release.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/files.h"
#include "data/sha256.h"
#include "server/reply_body.h"

class GameCatalog;

// Files smaller than this go into the pack. Fetched on their own, eight at a time, larger files
// keep a line of 100 Mbit/s and 50 ms round trip (625 KB in flight) busy: a first install of 1 MiB
// files takes 1.03x the line's floor, of 256 KiB files 1.03x, of 64 KiB files 1.47x and of 4 KiB
// files 17x (bench/pack_figures.sh). The limit leaves room for faster lines and longer trips.
inline constexpr std::uint64_t kPackedFileLimit = 1024 * 1024;

struct PackMember {
  std::size_t dir = 0;  // in PackLayout::dirs
  std::string path;     // within its directory, as listed
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  FileIdentity identity;  // the version the listing describes
};

struct PackLayout {
  std::string id;      // what the listing's pack line names: a prefix, then `digest`
  std::string digest;  // hexadecimal, of the files' sizes and SHA-256 digests in order
  std::uint64_t size = 0;
  std::vector<std::string> dirs;    // directory names as the tree has them
  std::vector<PackMember> members;  // by offset; empty files share the offset of the next

  // The member that holds byte `offset` (below `size`).
  const PackMember& MemberAt(std::uint64_t offset) const;
};

// Gathers the members while a listing is written, in listing order.
class PackBuilder {
 public:
  // The file's offset in the pack when it goes into it.
  std::optional<std::uint64_t> Add(const std::string& dir, const std::string& path, std::uint64_t size,
                                   const Sha256Digest& sha256, const FileIdentity& identity);
  // The layout, its ID `idPrefix` and the digest; nothing when the pack would hold no bytes, or the
  // crypto library failed.
  std::optional<PackLayout> Finish(std::string_view idPrefix);

 private:
  PackLayout m_layout;
  Sha256 m_digest;
};

// The bytes of the pack `layout` of a game and platform of `catalog`, each file opened when its
// bytes are first wanted. A file that is no longer the version the layout describes gives nothing,
// so a reply ends rather than carry bytes of another pack.
std::unique_ptr<ByteSource> PackSource(const GameCatalog& catalog, std::string game, std::string platform,
                                       std::shared_ptr<const PackLayout> layout);
