/*
 * Reads and writes what follows a file line's MD5 by a form's field table, and builds directory
 * headers and listing bodies. ReadFileFields takes the comma pieces of a line's rest, first one
 * per positional field in table order, then, for a form that takes them, NAME=VALUE pieces matched
 * by name. FileLine writes the same table in the same order.
 */
#include "protocol/listing_form.h"

#include <limits>

#include "common/ascii_case.h"

const ListingForm kClassicForm{"classic", 0, {}, false, {}};

namespace {

// The comma-separated pieces of a line's rest, one after another; an empty rest is one empty piece.
class Pieces {
 public:
  explicit Pieces(std::string_view text) : m_text(text) {}
  // Each call yields the text up to the next comma and returns false once the last piece is out:
  // "a,,b" gives "a", "", "b", and "" gives one empty piece.
  bool Next(std::string_view& piece) {
    if (m_done) return false;
    const std::size_t comma = m_text.find(',');
    piece = m_text.substr(0, comma);
    if (comma == std::string_view::npos) {
      m_done = true;
    } else {
      m_text.remove_prefix(comma + 1);
    }
    return true;
  }

 private:
  std::string_view m_text;
  bool m_done = false;
};

const FileField* FieldNamed(std::span<const FileField> fields, std::string_view name) {
  for (const FileField& field : fields) {
    if (field.name == name) return &field;
  }
  return nullptr;
}

}  // namespace

std::optional<ExtendedFileFields> ReadFileFields(const ListingForm& form, std::string_view rest) {
  // The classic form reads nothing, so any rest, even one with text, yields no fields.
  if (form.fields.empty() && !form.takesNamedFields) return std::nullopt;
  ExtendedFileFields fields;
  Pieces pieces(rest);
  std::string_view piece;
  for (const FileField& field : form.fields) {
    if (!pieces.Next(piece) || !field.read(piece, fields)) return std::nullopt;
  }
  // For a form without named fields, any leftover piece voids all fields, even the empty one a
  // trailing comma leaves.
  while (pieces.Next(piece)) {
    if (!form.takesNamedFields) return std::nullopt;
    const std::size_t equals = piece.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    const FileField* field = FieldNamed(form.named, piece.substr(0, equals));
    if (field == nullptr) continue;  // a field of a later client: not ours to read
    if (!field->read(piece.substr(equals + 1), fields)) return std::nullopt;
  }
  return fields;
}

std::string FileLine(const ListingForm& form, std::string_view name, std::string_view md5,
                     const ExtendedFileFields& fields) {
  std::string line;
  line.reserve(name.size() + md5.size() + 88);
  line.append(name).append(",").append(md5);
  for (const FileField& field : form.fields) {
    line.push_back(',');
    field.write(fields, line);
  }
  std::string value;
  for (const FileField& field : form.named) {
    value.clear();
    if (field.write(fields, value)) line.append(",").append(field.name).append("=").append(value);
  }
  return line;
}

std::string DirectoryHeader(std::string_view name, std::size_t count) {
  std::string header(kDirectoryPrefix);
  header.append(name).append(",").append(std::to_string(count));
  return header;
}

bool HasDirectoryPrefix(std::string_view line) {
  // Strictly longer than the prefix, so "dir:" alone is not a header.
  return line.size() > kDirectoryPrefix.size() && StartsWithIgnoringAsciiCase(line, kDirectoryPrefix);
}

void ListingWriter::Directory(std::string_view name, std::size_t count) {
  m_body.append(DirectoryHeader(name, count)).push_back('\n');
}

void ListingWriter::File(std::string_view name, std::string_view md5, const ExtendedFileFields& fields) {
  m_body.append(FileLine(m_form, name, md5, fields)).push_back('\n');
}

std::optional<std::uint64_t> ParseDecimalU64(std::string_view text) {
  // "" and "007" fail; "0" gives 0.
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // value * 10 + digit fits only while value <= (max - digit) / 10, checked before multiplying:
    // "18446744073709551616" fails at its last digit, "18446744073709551615" passes.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}
