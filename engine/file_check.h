#pragma once
// Whether the bytes a destination holds are the listed file: only they may replace a file, never
// an error page, a portal's page or a cut body.
#include "engine/file_destination.h"
#include "engine/md5_value.h"
#include "protocol/extended_listing.h"

enum class FileVerdict {
  Listed,    // the listed bytes
  Other,     // other bytes: a server that cannot be used now
  Tampered,  // bytes that match the listed MD5 but not the signed SHA-256: changed on their way
             // to pass as the file; the update could not be verified
};

// Checks against the signed SHA-256 when the destination computed one (`signedFields` then gives
// it), else against the listed MD5. Finishes the destination's digests.
FileVerdict CheckFile(FileDestination& destination, const Md5Value& digest, const ExtendedFileFields* signedFields);
