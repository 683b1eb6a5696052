#include "engine/file_check.h"

#include "common/text.h"
#include "data/md5.h"

FileVerdict CheckFile(FileDestination& destination, const Md5Value& digest, const ExtendedFileFields* signedFields) {
  FileDigests& digests = destination.Digests();
  // A listed size is the file's whatever its digests say.
  if (signedFields && destination.Position() != signedFields->size) {
    if (digests.md5) digests.md5->Finish();
    return FileVerdict::Other;
  }
  if (!digests.sha) return digest.Matches(digests.md5->Finish()) ? FileVerdict::Listed : FileVerdict::Other;
  const std::optional<Sha256Digest> sha = digests.sha->Finish();
  if (sha && signedFields && *sha == signedFields->sha256) return FileVerdict::Listed;
  // The file is ours alone now and goes after this; its MD5 tells a changed file from a wrong reply.
  destination.Close();
  const auto md5 = GetFileMd5(ToNarrow(destination.TempPath()));
  return md5 && digest.Matches(*md5) ? FileVerdict::Tampered : FileVerdict::Other;
}
