#pragma once
// The signing of extended listings: the publisher's key, the release counter beside it and the
// expiry of signatures, for update-server, `export` and `sign` alike (docs/signed-listing.md).
// server/listing_publisher.h builds the bodies it signs.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "data/ed25519.h"
#include "data/sha256.h"
#include "server/root_folder.h"
#include "server/signing_key.h"

inline constexpr std::uint64_t kDefaultExpiryDays = 30;
// A peer on the path may replay a still-valid listing of the release a player already has and hold
// the player there until it expires: the expiry bounds that freeze window.
inline constexpr std::uint64_t kMaxExpiryDays = 90;

// Whether the key file lies inside `root`, where it would be published.
bool KeyInsideRoot(const RootFolder& root, const std::string& keyPath);

// A publisher's key and the release counter beside it.
class ListingSigner {
 public:
  ListingSigner(Ed25519SecretKey key, std::string keyPath, std::uint64_t expiryDays)
      : m_key(std::move(key)), m_keyPath(std::move(keyPath)), m_expiryDays(expiryDays) {}

  // Loads the key; false with the cause (a key inside `root` is refused). `warning` tells when
  // others may read the key file.
  static std::unique_ptr<ListingSigner> Load(const std::string& keyPath, const RootFolder& root,
                                             std::uint64_t expiryDays, std::string& error, std::string& warning);

  // The release number for a tree that digests to `tree`: the counter's last one when it signed
  // exactly this, else one more, written beside the key first.
  std::optional<std::uint64_t> ReleaseFor(const Sha256Digest& tree, std::string& error);
  // The signed listing: block, then `rest`; expiring `expiryDays` from now.
  std::optional<std::string> Sign(const std::string& game, const std::string& platform, std::uint64_t release,
                                  const std::string& rest, std::string& error) const;
  const Ed25519SecretKey& Key() const { return m_key; }

 private:
  Ed25519SecretKey m_key;
  std::string m_keyPath;
  std::uint64_t m_expiryDays;
  // Guards the counter file between requests of this process (the counter locks it against others).
  std::mutex m_lock;
  std::optional<Sha256Digest> m_lastTree;
  std::uint64_t m_lastRelease = 0;
};

// "YYYY-MM-DD HH:MM:SS UTC".
std::string UtcText(std::uint64_t seconds);
