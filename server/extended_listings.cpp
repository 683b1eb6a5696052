/*
 * Holds the publisher's signing key, hands out release numbers, and signs listings with an expiry.
 * Load refuses a key that lies under the published root, then reads the key file. ReleaseFor maps
 * a tree digest to a release through the counter file beside the key, caching the last answer.
 * Sign wraps a body with game, platform, release and expiry. UtcText formats seconds for messages.
 */
#include "server/extended_listings.h"

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "protocol/signed_listing.h"

namespace {

// This reads the wall clock in Unix seconds, because the expiry is an absolute time and not an
// interval.
std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

bool KeyInsideRoot(const RootFolder& root, const std::string& keyPath) {
  // realpath resolves links and "..", so a key reached through a link into the root is still
  // caught. A path that cannot be resolved counts as outside, and LoadKeyFile is left to report
  // it.
  char* real = ::realpath(keyPath.c_str(), nullptr);
  if (real == nullptr) return false;
  const std::string resolved(real);
  std::free(real);
  const std::string& base = root.Path();
  // The trailing slash keeps "/srv/game" from containing "/srv/games/key"; when the base is "/",
  // every path lies inside.
  return resolved == base || resolved.rfind(base == "/" ? base : base + "/", 0) == 0;
}

std::unique_ptr<ListingSigner> ListingSigner::Load(const std::string& keyPath, const RootFolder& root,
                                                   std::uint64_t expiryDays, std::string& error,
                                                   std::string& warning) {
  if (KeyInsideRoot(root, keyPath)) {
    error = "the signing key lies inside --root, where it would be published; move it out";
    return nullptr;
  }
  Ed25519SecretKey key;
  if (!LoadKeyFile(keyPath, key, error, warning)) return nullptr;
  return std::make_unique<ListingSigner>(std::move(key), keyPath, expiryDays);
}

std::optional<std::uint64_t> ListingSigner::ReleaseFor(const Sha256Digest& tree, std::string& error) {
  std::lock_guard<std::mutex> guard(m_lock);
  // The same tree as the last call returns the cached number without opening the counter file; the
  // mutex orders concurrent callers.
  if (m_lastTree && *m_lastTree == tree) return m_lastRelease;
  // Locked only while it is read and raised, so `sign` with the same key can take its turn.
  ReleaseCounter counter(m_keyPath);
  if (!counter.Open(error)) return std::nullopt;
  const std::optional<std::uint64_t> release = counter.ReleaseFor(tree, error);
  if (!release) return std::nullopt;
  // The cache changes only after the counter succeeds, so a failure leaves the previous answer in
  // place.
  m_lastTree = tree;
  m_lastRelease = *release;
  return release;
}

std::optional<std::string> ListingSigner::Sign(const std::string& game, const std::string& platform,
                                               std::uint64_t release, const std::string& rest,
                                               std::string& error) const {
  // For example, 30 days adds 2,592,000 seconds to the current time.
  const std::uint64_t expires = static_cast<std::uint64_t>(Now()) + m_expiryDays * 86400;
  return WriteSignedListing({game, platform, release, expires}, rest, m_key, &error);
}

std::string UtcText(std::uint64_t seconds) {
  const std::time_t time = static_cast<std::time_t>(seconds);
  std::tm parts{};
  char text[32] = "?";
  // If gmtime_r fails, the text stays "?". A four-digit year fills 23 of the 32 bytes.
  if (::gmtime_r(&time, &parts) != nullptr) std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
  return text;
}
