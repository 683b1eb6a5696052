#pragma once
// Reading a listing body: lines, fields, directory headers and file lines, and the checks that
// need nothing but the text. Bytes arrive in chunks of any size and split; the reader keeps one
// line and the current directory's names, and reports what it reads to a sink. No files, threads
// or sockets: what a line means for the game folder is the sink's business.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/listing_form.h"
#include "protocol/name_set.h"
#include "protocol/protocol_limits.h"

// Takes the next token of `text` (up to `length` bytes) from `position`: the bytes up to the first
// NUL, LF, CR or `delimiter`. Fails when nothing is left or the token would reach `maximum` bytes.
bool NextToken(std::size_t length, std::size_t& position, const char* text, char delimiter,
               std::string& output, std::size_t maximum);

struct ListingLimits {
  std::size_t maxBody = static_cast<std::size_t>(kListingCapacity);  // a longer body is refused
  std::size_t maxLine = kMaxLine;        // a longer line ends the reading
  std::size_t maxField = kMaxField;      // a longer field makes its line invalid
  std::size_t maxDirName = kMaxDirName;  // a longer directory name makes its header invalid
};

// What a listing's reader is told, in the order of the body.
class ListingSink {
 public:
  virtual ~ListingSink() = default;
  // A valid header: a new directory, current from now on. False refuses the listing.
  virtual bool OnDirectory(std::string_view name, std::int32_t count) = 0;
  // A file line of the current directory (name and digest non-empty). False refuses the listing.
  virtual bool OnFile(std::string_view name, std::string_view digest) = 0;
  // The same line with the fields it carries in the form the parser reads (nothing when it carries
  // none). A classic reader ignores them.
  virtual bool OnFileLine(std::string_view name, std::string_view digest,
                          const std::optional<ExtendedFileFields>& fields) {
    static_cast<void>(fields);
    return OnFile(name, digest);
  }
  // A line before the first directory header (without its terminator): no part of the classic
  // listing, where a signature block or a pack line (protocol/packed_listing.h) stands. False
  // refuses the listing.
  virtual bool OnLeadingLine(std::string_view line) {
    static_cast<void>(line);
    return true;
  }
  // Whether the file line just accepted named a file new to its directory, for a sink that keeps
  // the listing's names anyway; nothing, and the parser keeps each directory's names itself.
  virtual std::optional<bool> WasNewInDirectory() const { return std::nullopt; }
};

// Whether a body has a directory header by its prefix (kDirectoryPrefix in any letter case at a
// line's start, followed by something), valid or not, read in chunks of any split. Holds four bytes.
class DirectoryHeaderScan {
 public:
  void Feed(std::string_view bytes);
  bool Found() const { return m_found; }

 private:
  std::size_t m_column = 0;  // bytes of the current line so far, counted up to five
  bool m_prefix = true;      // the current line's bytes so far match the prefix
  bool m_found = false;
};

enum class ListingError {
  None,
  TooLarge,       // more than maxBody bytes
  InvalidLine,    // a header or file line that breaks the format
  Refused,        // the sink refused a line
  NoDirectory,    // no header at all
  CountMismatch,  // a directory's count differs from the distinct names listed under it
};

class ListingParser {
 public:
  // File lines are read in `form`: its fields reach the sink with each line.
  explicit ListingParser(ListingSink& sink, ListingLimits limits = {}, const ListingForm& form = kClassicForm);

  // Takes the next bytes of the body; false once the listing is rejected (later bytes are ignored).
  bool Feed(std::string_view bytes);
  // The body has ended: true when the listing is accepted.
  bool Finish();

  ListingError Error() const { return m_error; }
  // 1-based number of the line that rejected the listing (0 when none did).
  std::size_t ErrorLine() const { return m_errorLine; }

 private:
  void EndLine();
  bool ParseLine(std::string_view line);
  bool CloseDirectory();
  void Reject(ListingError error);

  ListingSink& m_sink;
  ListingLimits m_limits;
  const ListingForm& m_form;
  std::size_t m_received = 0;
  std::string m_line;          // the line read so far, without its terminator
  bool m_skipLf = false;       // the last byte was a CR: an LF right after it belongs to it
  bool m_ended = false;        // an overlong line ended the reading
  bool m_finished = false;
  std::size_t m_lineNumber = 0;
  ListingError m_error = ListingError::None;
  std::size_t m_errorLine = 0;

  bool m_haveDirectory = false;
  std::int32_t m_count = 0;           // of the current directory
  std::size_t m_distinct = 0;         // distinct names of the current directory so far
  NameSet m_names;                    // those names, unless the sink tells them apart
};
