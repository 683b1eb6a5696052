#pragma once
// The lines of a listing body and the forms its file lines take, with their writer. A body is
//
//   dir:NAME,COUNT        a directory header: COUNT distinct files follow, up to the next header
//   NAME,MD5[,FIELDS]     a file line of the current directory
//
// A form is a table of the fields its file lines carry after "NAME,MD5": the classic form has
// none, the extended one (protocol/extended_listing.h) a size and a SHA-256. The parser
// (protocol/listing_parser.h) reads a line's fields by the table of the form the client asked
// for, and the server writes them by the same table. A later form is a table of its own, asked
// for with its own capability value; a form that takes named fields lets fields be added later
// without a new value, as clients skip the names they do not know.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "data/sha256.h"
#include "protocol/protocol_limits.h"

inline constexpr std::string_view kDirectoryPrefix = "dir:";

// What a file line carries after its name and MD5, as far as the forms define it.
struct ExtendedFileFields {
  std::uint64_t size = 0;  // bytes
  Sha256Digest sha256{};
  // Named fields of the open form (protocol/packed_listing.h), each optional.
  std::optional<std::uint64_t> packOffset = std::nullopt;  // where the file's bytes start in the listing's pack
  std::optional<Sha256Digest> mapSha256 = std::nullopt;     // the SHA-256 of the file's chunk map
};

// One field of a file line after its name and MD5.
struct FileField {
  std::string_view name;  // a named field travels as NAME=VALUE
  // Takes the field's text (a named field's VALUE) into `fields`; false when it breaks its form.
  bool (*read)(std::string_view text, ExtendedFileFields& fields);
  // Appends the field's text; false when the line has no value for it (an optional field).
  bool (*write)(const ExtendedFileFields& fields, std::string& text);
};

struct ListingForm {
  std::string_view name;  // "classic", "extended": for logs and file names
  // The value of the listing parameter that asks for this form; 0 for the classic listing, which
  // is asked for without one.
  unsigned capability = 0;
  // What every file line of the form carries, in this order; a line that lacks one, or has one
  // that breaks its form, carries none of them.
  std::span<const FileField> fields;
  // Whether NAME=VALUE fields may follow: those in `named` are read, any other is skipped. Without
  // them, anything after `fields` voids the line's fields.
  bool takesNamedFields = false;
  std::span<const FileField> named;
  // The longest line a body of this form may hold, terminator excluded.
  std::size_t maxLine = kMaxLine;
};

// No fields: what follows a line's MD5 is not read.
extern const ListingForm kClassicForm;

// The fields of a file line of `form` from `rest`, the text after the comma that ends its MD5
// (empty when there is none). Nothing when the line carries none.
std::optional<ExtendedFileFields> ReadFileFields(const ListingForm& form, std::string_view rest);

// "NAME,MD5" and the fields of `form`, without a line end.
std::string FileLine(const ListingForm& form, std::string_view name, std::string_view md5,
                     const ExtendedFileFields& fields = {});
// "dir:NAME,COUNT", without a line end.
std::string DirectoryHeader(std::string_view name, std::size_t count);
// Whether a line is a directory header by its prefix: kDirectoryPrefix in any letter case, and more.
bool HasDirectoryPrefix(std::string_view line);

// A listing body of one form, a line at a time, every line ended by LF.
class ListingWriter {
 public:
  explicit ListingWriter(const ListingForm& form = kClassicForm) : m_form(form) {}

  void Directory(std::string_view name, std::size_t count);
  void File(std::string_view name, std::string_view md5, const ExtendedFileFields& fields = {});
  const std::string& Body() const { return m_body; }
  std::string Take() { return std::move(m_body); }

 private:
  const ListingForm& m_form;
  std::string m_body;
};

// Plain decimal of an unsigned 64-bit number, as the protocol writes numbers: digits only, no
// sign, no leading zero unless it is "0", no overflow.
std::optional<std::uint64_t> ParseDecimalU64(std::string_view text);
