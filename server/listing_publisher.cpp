#include "server/listing_publisher.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/file_identity_posix.h"
#include "common/utf8.h"
#include "data/md5_digest.h"
#include "protocol/listing_form.h"
#include "protocol/packed_listing.h"
#include "protocol/protocol_limits.h"
#include "server/earlier_clients.h"
#include "server/limits_check.h"
#include "server/map_store.h"

namespace {

// The classic body of `listing`, every directory name after `dirPrefix`.
std::string ClassicBody(const Listing& listing, std::string_view dirPrefix) {
  ListingWriter writer;
  for (const ListedDir& dir : listing.dirs) {
    writer.Directory(std::string(dirPrefix) + dir.name, dir.files.size());
    for (const ListedFile& file : dir.files) writer.File(file.path, file.digest);
  }
  return writer.Take();
}

// Size and SHA-256 of one published file, read once; its MD5 is taken from the same bytes and
// must be the one listed, so the two digests always describe the same version.
bool DigestFile(int fd, const std::string& where, const std::string& md5, std::uint64_t size, Sha256Digest& sha256,
                std::string& error) {
  Sha256 hash;
  Md5Context context;
  context.Init();
  std::uint64_t total = 0;
  std::string buffer(256 * 1024, '\0');
  for (;;) {
    const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(total));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = Printable(where) + ": " + std::strerror(errno);
      return false;
    }
    if (got == 0) break;
    hash.Update(buffer.data(), static_cast<std::size_t>(got));
    context.Update(buffer.data(), static_cast<std::size_t>(got));
    total += static_cast<std::uint64_t>(got);
  }
  context.Final();
  const std::optional<Sha256Digest> digest = hash.Finish();
  if (!digest) {
    error = "the crypto library failed";
    return false;
  }
  if (total != size || Md5DigestToHex(context.digest) != md5) {
    error = Printable(where) + ": changed while it was read; try again once publishing is done";
    return false;
  }
  sha256 = *digest;
  return true;
}

}  // namespace

ClassicBodies ClassicListings(const Listing& listing, std::string_view platform, std::string_view dirPrefix) {
  ClassicBodies bodies{ClassicBody(listing, dirPrefix), std::nullopt};
  // The length as they would read it, the prefix included.
  if (bodies.classic.size() > static_cast<std::size_t>(kListingCapacity)) {
    if (const std::optional<Listing> reduced = ListingForEarlierClients(listing, platform)) {
      bodies.earlier = ClassicBody(*reduced, dirPrefix);
    }
  }
  return bodies;
}

std::optional<Sha256Digest> ListingPublisher::Known(const std::string& path, const FileIdentity& identity) {
  std::lock_guard<std::mutex> guard(m_lock);
  const auto found = m_known.find(path);
  if (found == m_known.end() || !(found->second.first == identity)) return std::nullopt;
  return found->second.second;
}

bool ListingPublisher::Extended(const std::string& game, const std::string& platform, const Listing& listing,
                                const ListingForm& form, std::string& body, std::string& error,
                                std::optional<PackLayout>* pack) {
  if (pack) pack->reset();
  const bool packed = form.capability >= kPackedForm.capability;
  PackBuilder packer;
  ListingWriter writer(form);
  for (const ListedDir& dir : listing.dirs) {
    // These forms carry names in UTF-8: a name in any other bytes is not listed in them, for its
    // client would install it under a name nobody published.
    if (!IsValidUtf8(dir.name)) continue;
    std::size_t count = 0;
    for (const ListedFile& file : dir.files) count += IsValidUtf8(file.path) ? 1 : 0;
    writer.Directory(m_options.dirPrefix + dir.name, count);
    for (const ListedFile& file : dir.files) {
      if (!IsValidUtf8(file.path)) continue;
      const std::string where = game + "/" + platform + "/" + dir.name + "/" + file.path;
      UniqueFd fd;
      struct stat info {};
      if (m_catalog.OpenFile(game, platform, dir.name, file.path, fd, info) != LookupStatus::Ok) {
        error = Printable(where) + ": cannot be opened";
        return false;
      }
      const FileIdentity identity = IdentityOf(info);
      const std::uint64_t size = static_cast<std::uint64_t>(info.st_size);
      std::optional<Sha256Digest> sha256 = Known(where, identity);
      if (!sha256) {
        Sha256Digest digest{};
        if (!DigestFile(fd.Get(), where, file.digest, size, digest, error)) return false;
        sha256 = digest;
        std::lock_guard<std::mutex> guard(m_lock);
        m_known[where] = {identity, digest};
      }
      ExtendedFileFields fields{size, *sha256};
      if (packed) fields.packOffset = packer.Add(dir.name, file.path, size, *sha256, identity);
      if (packed && m_options.maps && size >= kMapThreshold) {
        fields.mapSha256 = m_options.maps->MapOf({game, platform, dir.name, file.path, *sha256, identity});
      }
      writer.File(file.path, file.digest, fields);
    }
  }
  // The pack line leads the body: its ID is known once every file has been digested.
  std::string rest;
  std::optional<PackLayout> layout = packed ? packer.Finish(m_options.packIdPrefix) : std::nullopt;
  if (layout) {
    rest = FormatPackLine({layout->id, layout->size}) + "\n";
    rest += writer.Body();
  } else {
    rest = writer.Take();
  }
  if (pack) *pack = std::move(layout);
  if (!m_options.signer) {
    body = std::move(rest);
    return true;
  }
  std::optional<std::uint64_t> release = m_options.release;
  if (!release) {
    const std::optional<Sha256Digest> tree = TreeDigest();
    if (!tree) {
      error = "the crypto library failed";
      return false;
    }
    release = m_options.signer->ReleaseFor(*tree, error);
    if (!release) return false;
  }
  std::optional<std::string> signedBody = m_options.signer->Sign(game, platform, *release, rest, error);
  if (!signedBody) return false;
  body = std::move(*signedBody);
  return true;
}

std::optional<Sha256Digest> ListingPublisher::TreeDigest() const {
  Sha256 content;
  for (const std::string& game : m_catalog.Games()) {
    for (const std::string& platform : m_catalog.Platforms(game)) {
      Listing listing;
      if (m_catalog.BuildListing(game, platform, listing) != LookupStatus::Ok) continue;
      // The tree as published, whatever names an export gives its directories.
      const std::string body = ClassicBody(listing, {});
      // Lengths first, so no two trees run together into one text.
      for (const std::string* text : {&game, &platform, &body}) {
        content.Update(std::to_string(text->size()) + ":");
        content.Update(*text);
      }
    }
  }
  return content.Finish();
}
