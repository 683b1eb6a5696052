/*
 * Reads the folder's records before a run and writes them back after it. LoadReleaseCheck reads
 * the release record only when the settings hold keys, and RecordRelease writes it only then. The
 * digest record is passed straight to DigestCache.
 */
#include "engine/run_records.h"

#include "common/files.h"
#include "common/names.h"
#include "common/run_log.h"
#include "data/update_keys.h"
#include "engine/local_fault.h"
#include "engine/release_record.h"

ReleaseCheckLoad LoadReleaseCheck(const Settings& settings) {
  ReleaseCheckLoad load;
  std::optional<std::vector<Ed25519PublicKey>> keys = ReadUpdateKeys(settings);
  if (!keys) {
    load.why = "an update key in Settings.dat is not base64 of a 32-byte key";
    return load;
  }
  ReleaseCheck check;
  // With no keys, minimum stays 0 and release.dat is not read, so a damaged record cannot stop the
  // run.
  if (!keys->empty()) {
    const ReleaseRecord record = LoadReleaseRecord(names::kReleaseRecordFile);
    if (record.damaged) {
      load.why = "release.dat is damaged";
      load.localFault = DamagedReleaseRecordFault(AbsolutePath(names::kReleaseRecordFile));
      return load;
    }
    check.minimum = record.release;
  }
  check.keys = std::move(*keys);
  load.check = std::move(check);
  return load;
}

void RecordRelease(const ReleaseCheck& check) {
  // With minimum 7, an accepted 7 writes nothing; an accepted 0 (none) never passes.
  if (check.keys.empty() || check.accepted <= check.minimum) return;
  if (!SaveReleaseRecord(names::kReleaseRecordFile, names::kReleaseRecordTempFile, check.accepted)) {
    LogStep("release.dat cannot be written");
  }
}

void LoadDigestRecord(DigestCache& digests) { digests.LoadRecord(names::kDigestRecordFile); }

void RecordDigests(DigestCache& digests) {
  digests.SaveRecord(names::kDigestRecordFile, names::kDigestRecordTempFile);
}
