/*
 * Parses a listing body fed in pieces of any size and passes headers and file lines to a
 * ListingSink. Feed cuts lines at NUL, CR or LF (CR LF ends one line) within the body and line
 * caps, EndLine parses each non-empty line, and Finish flushes the last one and checks the last
 * directory's count. The first error is kept and every later call reports it.
 */
#include "protocol/listing_parser.h"

#include <algorithm>
#include <climits>

#include "common/ascii_case.h"

namespace {

bool IsLineEnd(char c) { return c == '\0' || c == '\n' || c == '\r'; }

// Reads a count the way the C library's atoi does (white space, one sign, digits), clamped to
// the 32-bit range instead of overflowing.
std::int32_t ReadCount(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // Clamping at INT_MAX + 1 stops overflow on long digit runs and still gives INT_MIN exactly
    // for "-2147483648".
    if (value > INT_MAX) value = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<std::int32_t>(value);
}

}  // namespace

bool NextToken(std::size_t length, std::size_t& position, const char* text, char delimiter,
               std::string& output, std::size_t maximum) {
  output.clear();
  // Fails at the end of the text, so a file line holding only a name has no second token and
  // fails.
  if (text == nullptr || position >= length) return false;
  std::size_t count = 0;
  while (position + count < length) {
    const char c = text[position + count];
    if (IsLineEnd(c) || c == delimiter) break;
    ++count;
  }
  // `maximum` counts a terminator, so the longest token taken is maximum - 1 bytes; a longer one
  // fails without moving position.
  if (count >= maximum) return false;
  output.assign(text + position, count);
  const std::size_t stop = position + count;
  position = stop + 1;
  if (stop + 1 < length && text[stop] == '\r' && text[stop + 1] == '\n') ++position;
  return true;
}

void DirectoryHeaderScan::Feed(std::string_view bytes) {
  for (const char c : bytes) {
    if (m_found) return;
    if (IsLineEnd(c)) {
      m_column = 0;
      m_prefix = true;
      continue;
    }
    // The prefix matches in any letter case, as in HasDirectoryPrefix, and a line counts only once
    // a byte follows "dir:".
    if (m_column < kDirectoryPrefix.size()) {
      if (AsciiLower(c) != kDirectoryPrefix[m_column]) m_prefix = false;
    } else if (m_prefix) {
      m_found = true;  // the prefix and something after it
    }
    ++m_column;
  }
}

ListingParser::ListingParser(ListingSink& sink, ListingLimits limits, const ListingForm& form)
    : m_sink(sink), m_limits(limits), m_form(form) {
  m_line.reserve(m_limits.maxLine < 4096 ? m_limits.maxLine + 1 : 4096);
}

void ListingParser::Reject(ListingError error) {
  if (m_error != ListingError::None) return;
  m_error = error;
  m_errorLine = error == ListingError::TooLarge ? 0 : m_lineNumber;
}

bool ListingParser::Feed(std::string_view bytes) {
  if (m_finished) return m_error == ListingError::None;
  // Bytes within the cap are read first, so a chunk that crosses it rejects the listing for the
  // same reason as the same bytes in smaller chunks.
  const std::size_t room = m_limits.maxBody - m_received;
  const std::size_t taken = bytes.size() < room ? bytes.size() : room;
  m_received += taken;
  for (std::size_t i = 0; i < taken && m_error == ListingError::None && !m_ended; ++i) {
    const char c = bytes[i];
    // An LF right after a CR ends no second line, even when the CR closed the previous piece.
    if (m_skipLf) {
      m_skipLf = false;
      if (c == '\n') continue;
    }
    if (IsLineEnd(c)) {
      EndLine();
      m_skipLf = c == '\r';
      continue;
    }
    m_line.push_back(c);
    if (m_line.size() > m_limits.maxLine) {
      // That line and everything after it are not part of the listing.
      m_ended = true;
      m_line.clear();
    }
  }
  // Rejected only after the taken bytes are read, so an error in an earlier line still wins.
  if (taken < bytes.size()) Reject(ListingError::TooLarge);
  return m_error == ListingError::None;
}

void ListingParser::EndLine() {
  ++m_lineNumber;
  if (!m_line.empty()) {
    // ParseLine may already have rejected with Refused or CountMismatch; only otherwise is the
    // line InvalidLine.
    if (!ParseLine(m_line) && m_error == ListingError::None) Reject(ListingError::InvalidLine);
  }
  m_line.clear();
}

bool ListingParser::CloseDirectory() {
  if (!m_haveDirectory) return true;
  // Exactly COUNT distinct names must follow a header; more or fewer both fail.
  if (static_cast<std::size_t>(m_count) == m_distinct) return true;
  Reject(ListingError::CountMismatch);
  return false;
}

bool ListingParser::ParseLine(std::string_view line) {
  const char* text = line.data();
  const std::size_t length = line.size();
  const std::size_t fieldBuffer = m_limits.maxField + 1;
  std::size_t position = 0;
  std::string first;
  std::string second;

  if (HasDirectoryPrefix(line)) {
    if (!NextToken(length, position, text, ',', first, fieldBuffer)) return false;
    const std::string_view name = std::string_view(first).substr(kDirectoryPrefix.size());
    if (name.size() > m_limits.maxDirName) return false;  // it must fit the file requests
    if (!NextToken(length, position, text, ',', second, fieldBuffer)) return false;
    const std::int32_t count = ReadCount(second);
    if (count <= 0) return false;
    // The previous directory's count is checked before the sink hears of the new one.
    if (!CloseDirectory()) return false;
    if (!m_sink.OnDirectory(name, count)) {
      Reject(ListingError::Refused);
      return false;
    }
    m_haveDirectory = true;
    m_count = count;
    m_distinct = 0;
    m_names.Clear();
    return true;
  }
  if (!m_haveDirectory) {
    // Text before the first header is not part of the listing; the sink may read it.
    if (m_sink.OnLeadingLine(line)) return true;
    Reject(ListingError::Refused);
    return false;
  }

  if (!NextToken(length, position, text, ',', first, fieldBuffer)) return false;
  if (!NextToken(length, position, text, ',', second, fieldBuffer)) return false;
  if (first.empty() || second.empty()) return false;
  // A rest exists only when the MD5 token ended at a comma; for "a,m" ReadFileFields gets an empty
  // rest.
  const std::string_view rest = position <= length && position > 0 && text[position - 1] == ','
                                    ? line.substr(position)
                                    : std::string_view();
  if (!m_sink.OnFileLine(first, second, ReadFileFields(m_form, rest))) {
    Reject(ListingError::Refused);
    return false;
  }
  const std::optional<bool> fresh = m_sink.WasNewInDirectory();
  // The sink's own answer on distinctness wins; without one, the parser's name set decides, so a
  // repeated name counts once.
  if (fresh ? *fresh : m_names.Insert(first).second) ++m_distinct;
  return true;
}

bool ListingParser::Finish() {
  if (m_finished) return m_error == ListingError::None;
  m_finished = true;
  // A last line without a line end is still parsed, unless an overlong line has ended the listing.
  if (m_error == ListingError::None && !m_ended && !m_line.empty()) EndLine();
  if (m_error != ListingError::None) return false;
  // A body without any header fails, even when it held only leading lines.
  if (!m_haveDirectory) {
    Reject(ListingError::NoDirectory);
    return false;
  }
  return CloseDirectory();
}
