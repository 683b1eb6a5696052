#include "server/compression_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <set>
#include <string_view>
#include <utility>

#include "common/fd_posix.h"
#include "common/file_identity_posix.h"
#include "server/map_store.h"

namespace {

// A few samples spread over the file: enough to tell compressed bytes from any asset format that
// is not, at a cost that does not grow with the file.
constexpr std::size_t kSamples = 8;
constexpr std::size_t kSampleSize = 32 * 1024;
// Compressed or encrypted bytes are near 8 bits a byte; uncompressed assets, code and text well
// below (executables about 6, textures and audio samples lower still).
constexpr double kCompressedBits = 7.9;
// The end of a zip archive: its last record, a 22-byte header and a comment of up to 64 KiB.
constexpr std::size_t kZipEndSearch = 22 + 0xFFFF;

bool ReadAt(int fd, std::uint64_t offset, std::string& bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const ssize_t got = ::pread(fd, bytes.data() + at, bytes.size() - at, static_cast<off_t>(offset + at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    at += static_cast<std::size_t>(got);
  }
  return true;
}

double BitsPerByte(std::string_view bytes) {
  std::array<std::size_t, 256> counts{};
  for (const char c : bytes) ++counts[static_cast<unsigned char>(c)];
  double bits = 0;
  for (const std::size_t count : counts) {
    if (count == 0) continue;
    const double share = static_cast<double>(count) / static_cast<double>(bytes.size());
    bits -= share * std::log2(share);
  }
  return bits;
}

// The members a zip archive's end record counts; nothing when there is none.
std::optional<unsigned> ZipMembers(int fd, std::uint64_t size) {
  std::string tail(static_cast<std::size_t>(std::min<std::uint64_t>(size, kZipEndSearch)), '\0');
  if (!ReadAt(fd, size - tail.size(), tail)) return std::nullopt;
  const std::size_t end = tail.rfind(std::string_view("PK\x05\x06", 4));
  if (end == std::string::npos || end + 22 > tail.size()) return std::nullopt;
  return static_cast<unsigned char>(tail[end + 10]) | (static_cast<unsigned char>(tail[end + 11]) << 8);
}

}  // namespace

std::optional<std::string> OneCompressedStream(int fd, std::uint64_t size) {
  std::string head(static_cast<std::size_t>(std::min<std::uint64_t>(size, 16)), '\0');
  if (!ReadAt(fd, 0, head)) return std::nullopt;
  const auto starts = [&head](std::string_view magic, std::size_t at = 0) {
    return head.size() >= at + magic.size() && std::string_view(head).substr(at, magic.size()) == magic;
  };
  // Streams that hold one compressed stream by their format.
  const std::pair<std::string_view, const char*> streams[] = {
      {std::string_view("\x1F\x8B\x08", 3), "gzip"},
      {std::string_view("\xFD" "7zXZ\x00", 6), "xz"},
      {std::string_view("\x28\xB5\x2F\xFD", 4), "zstd"},
      {std::string_view("7z\xBC\xAF\x27\x1C", 6), "7z, solid by default"},
  };
  for (const auto& [magic, kind] : streams)
    if (starts(magic)) return kind;
  if (starts("BZh") && head.size() > 3 && head[3] >= '1' && head[3] <= '9') return "bzip2";
  if (starts(std::string_view("PK\x03\x04", 4))) {
    // A zip of several members compresses each on its own: a change stays in its member.
    const std::optional<unsigned> members = ZipMembers(fd, size);
    if (members && *members == 1) return "zip of one member";
    if (members) return std::nullopt;
  }
  // Media are compressed one asset a file: nothing to gain by packing them otherwise.
  const std::string_view media[] = {std::string_view("\x89PNG", 4), std::string_view("\xFF\xD8\xFF", 3), "OggS",
                                    "RIFF", "fLaC", "ID3", std::string_view("\x1A\x45\xDF\xA3", 4)};
  for (const std::string_view magic : media)
    if (starts(magic)) return std::nullopt;
  if (starts("ftyp", 4)) return std::nullopt;  // MP4 and its kin
  if (size < kSamples * kSampleSize) return std::nullopt;
  std::string sample(kSampleSize, '\0');
  for (std::size_t i = 0; i < kSamples; ++i) {
    const std::uint64_t offset = (size - kSampleSize) / (kSamples - 1) * i;
    if (!ReadAt(fd, offset, sample) || BitsPerByte(sample) < kCompressedBits) return std::nullopt;
  }
  return "high entropy throughout";
}

void CheckCompressedFiles(GameCatalog& catalog, CheckReport& report) {
  std::set<std::pair<std::uint64_t, std::uint64_t>> seen;  // device and inode of the files looked at
  for (const std::string& game : catalog.Games()) {
    for (const std::string& platform : catalog.Platforms(game)) {
      Listing listing;
      if (catalog.BuildListing(game, platform, listing) != LookupStatus::Ok) continue;
      for (const ListedDir& dir : listing.dirs) {
        for (const ListedFile& file : dir.files) {
          UniqueFd fd;
          struct stat info {};
          if (catalog.OpenFile(game, platform, dir.name, file.path, fd, info) != LookupStatus::Ok) continue;
          const std::uint64_t size = static_cast<std::uint64_t>(info.st_size);
          const FileIdentity identity = IdentityOf(info);
          if (size < kMapThreshold || !seen.emplace(identity.device, identity.inode).second) continue;
          const std::optional<std::string> kind = OneCompressedStream(fd.Get(), size);
          if (!kind) continue;
          report.warnings.push_back(
              Printable(game + "/" + platform + "/" + dir.name + "/" + file.path) +
              ": looks compressed as one stream (" + *kind + "): a change anywhere in it changes the bytes after it, "
              "so every update of it fetches the whole file. Compress each asset on its own (or store them "
              "uncompressed in the archive) to keep updates to the bytes that changed");
        }
      }
    }
  }
}
