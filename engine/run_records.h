#pragma once
// What a run reads from the game folder before it starts and writes back at its end: the record
// of the highest signed release the folder accepted, and the record of the files' digests.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "data/ed25519.h"
#include "data/settings.h"
#include "engine/digest_cache.h"

// The publisher's keys a run checks listings with, and its releases.
struct ReleaseCheck {
  std::vector<Ed25519PublicKey> keys;  // none: listings are not checked
  std::uint64_t minimum = 0;           // the highest release the folder accepted before
  std::uint64_t accepted = 0;          // the release of the listing this run accepted (0: none)
};

struct ReleaseCheckLoad {
  std::optional<ReleaseCheck> check;  // nothing: the run cannot go on
  std::string why;                    // for the run log, when there is no check
  std::wstring localFault;            // told to the player, when the cause lies in the folder
};

// The keys from the settings and, with keys, the folder's release record. A key that cannot be
// read breaks the settings as a missing game name does; a damaged record, read as 0, would let a
// replayed older release through, so the player is told instead.
ReleaseCheckLoad LoadReleaseCheck(const Settings& settings);

// Once the accepted release's files are in place, it becomes the folder's floor. A record that
// cannot be written (a full disk) leaves the files in place and the game whole; the next run
// tries again.
void RecordRelease(const ReleaseCheck& check);

// The digests earlier runs recorded; a damaged or missing record adds none.
void LoadDigestRecord(DigestCache& digests);
// What the run learnt holds whatever its outcome; a record that cannot be written only costs the
// next run a full check.
void RecordDigests(DigestCache& digests);
