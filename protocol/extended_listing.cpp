/*
 * Fills the extended form's table with two positional fields, a decimal size and then a hex
 * SHA-256, each a reader and writer pair that FileLine and ReadFileFields call in table order.
 */
#include "protocol/extended_listing.h"

namespace {

// When the text is not plain decimal, fields.size is left as it was and the read fails.
bool ReadSize(std::string_view text, ExtendedFileFields& fields) {
  const std::optional<std::uint64_t> size = ParseDecimalU64(text);
  if (size) fields.size = *size;
  return size.has_value();
}

bool WriteSize(const ExtendedFileFields& fields, std::string& text) {
  text.append(std::to_string(fields.size));
  return true;
}

bool ReadSha256(std::string_view text, ExtendedFileFields& fields) {
  const std::optional<Sha256Digest> digest = Sha256FromHex(text);
  if (digest) fields.sha256 = *digest;
  return digest.has_value();
}

bool WriteSha256(const ExtendedFileFields& fields, std::string& text) {
  text.append(Sha256ToHex(fields.sha256));
  return true;
}

}  // namespace

const FileField kExtendedFileFields[2] = {
    {"size", &ReadSize, &WriteSize},
    {"sha256", &ReadSha256, &WriteSha256},
};

const ListingForm kExtendedForm{"extended", 2, kExtendedFileFields, false, {}};

std::string FormatExtendedFileLine(std::string_view name, std::string_view md5, std::uint64_t size,
                                   const Sha256Digest& sha256) {
  return FileLine(kExtendedForm, name, md5, {size, sha256});
}
