#pragma once
// The extended listing: what our clients ask for (listing=2), its file lines carrying a size and a
// SHA-256 after the MD5. A server that does not know the capability ignores it and answers the
// classic listing; earlier clients never send it, so their listings stay as small as before.
// docs/signed-listing.md describes the format.
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/listing_form.h"

// "NAME,MD5,SIZE,SHA256": the classic file line with the size in decimal and the SHA-256 in
// lower-case hex after it. A classic reader takes the first two fields and ignores the rest; a
// line of this form with anything after its SHA-256 carries no fields.
extern const ListingForm kExtendedForm;
// The extended form's fields, size and SHA-256, which the later forms carry first.
extern const FileField kExtendedFileFields[2];

// One file line of the extended form, without its line end.
std::string FormatExtendedFileLine(std::string_view name, std::string_view md5, std::uint64_t size,
                                   const Sha256Digest& sha256);
