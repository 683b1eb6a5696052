#pragma once
// The publisher's signing key on disk, and the release counter kept beside it (or, for a
// systemd service, in its state folder).
//
// Key file (mode 0600):        ed25519-secret=<base64 of the 32-byte seed>
//                              update_key=<base64 of the public key>, the line for Settings.dat
// Counter file (FILE.release): release=<last release signed with this key>
//                              signed=<SHA-256 of what that release signed>
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

#include "common/fd_posix.h"
#include "data/ed25519.h"
#include "data/sha256.h"

// The Settings.dat line that trusts `key`.
std::string UpdateKeyLine(const Ed25519PublicKey& key);

// Writes a new key to `path`, which must not exist yet (a key is never overwritten: players trust
// it). The file is readable by its owner only and complete on disk before this returns.
bool CreateKeyFile(const std::string& path, const Ed25519SecretKey& key, std::string& error);

// Reads a key file; refuses one whose public key does not belong to its secret. `warning` tells
// when others may read the file.
bool LoadKeyFile(const std::string& path, Ed25519SecretKey& key, std::string& error, std::string& warning);

// A secret key is never listed, served or exported, whatever its name or place: true when the
// open regular file `fd` (its status `info`) holds one in the key file's format (a line
// "ed25519-secret=" in a file no larger than a key file is read), or is a key file this process
// loaded (same device and inode: a hard link to --signing-key or to the service's credential).
bool IsSecretKeyFile(int fd, const struct stat& info);

// The key systemd handed to this service as the credential "signing-key" (LoadCredential=), or
// empty when there is none.
std::string SigningKeyCredential();

// The service's state folder ($STATE_DIRECTORY, its first entry), or empty outside a service.
std::string ServiceStateFolder();

// The release counter of one key. Held under an exclusive lock on the key file, so two signings
// with one key take turns.
class ReleaseCounter {
 public:
  // Beside the key (KEY.release), or, given a state folder, in it under the key file's name: a
  // service's credentials are read-only. A counter beside the key then starts it: the higher of
  // the two is taken, so the service's releases follow the signing machine's.
  explicit ReleaseCounter(std::string keyPath, std::string stateFolder = ServiceStateFolder());

  // Locks and reads the counter (none yet: release 0).
  bool Open(std::string& error);
  // The release for content that hashes to `signedContent`: the last one when it signed exactly
  // this, else one more, written to disk before it is returned.
  std::optional<std::uint64_t> ReleaseFor(const Sha256Digest& signedContent, std::string& error);

  // The counter file written.
  const std::string& Path() const { return m_path; }

 private:
  std::string m_keyPath;
  std::string m_path;
  std::string m_startPath;  // the counter beside the key, when m_path is elsewhere
  UniqueFd m_lock;  // the key file, flock'ed while we sign
  std::uint64_t m_release = 0;
  std::optional<Sha256Digest> m_signed;
  bool m_behind = false;  // m_path holds less than m_release
};

// Replaces `path` with `bytes` in one rename: readers see the old file or the new one, never a
// part. `mode` is the new file's mode.
bool ReplaceFileAtomically(const std::string& path, const std::string& bytes, unsigned mode, std::string& error);
