/*
 * Builds and reads the pieces of HTTP byte-range traffic: the Range header value, Content-Range
 * values, the boundary of a multipart/byteranges Content-Type, and the text a writer puts before
 * each part and after the last. MultipartRangesReader is a state machine fed chunks of any split.
 * Lines of the preamble, of the rest of a boundary line and of a part's headers are gathered in
 * m_line. A part's bytes go to the sink, counted down from its Content-Range length, and then CR
 * LF "--" boundary is matched byte by byte. Once Fail has run, the state stays Failed and every
 * later Feed returns false.
 */
#include "protocol/multipart_ranges.h"

#include <algorithm>

#include "common/ascii_case.h"
#include "protocol/listing_form.h"

namespace {

// Limits that keep a hostile body from holding memory: a preamble is rarely more than a line
// end, and a part's headers are two short lines.
constexpr std::size_t kMaxPreamble = 1024;
// Counted per part: m_headerBytes starts again at 0 when a part's headers begin.
constexpr std::size_t kMaxPartHeaders = 4096;

constexpr std::string_view kBytesUnit = "bytes";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Only spaces and tabs are blanks here; CR and LF are left in place.
std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// RFC 2046's bchars.
bool IsBoundaryChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
}

}  // namespace

// For {0,99} and {200,299} this gives "bytes=0-99,200-299"; an empty span gives "bytes=".
std::string RangeHeaderValue(std::span<const ByteRange> ranges) {
  std::string value(kBytesUnit);
  value.push_back('=');
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (i > 0) value.push_back(',');
    value.append(std::to_string(ranges[i].first)).push_back('-');
    value.append(std::to_string(ranges[i].last));
  }
  return value;
}

std::optional<ContentRange> ParseContentRange(std::string_view value) {
  value = Trimmed(value);
  // The unit must be followed by at least one blank, so "bytes 0-99/1000" passes and
  // "bytes=0-99/1000" or a bare "bytes" does not.
  if (!StartsWithIgnoringAsciiCase(value, kBytesUnit) || value.size() <= kBytesUnit.size() ||
      !IsBlank(value[kBytesUnit.size()])) {
    return std::nullopt;
  }
  value = Trimmed(value.substr(kBytesUnit.size()));
  const std::size_t dash = value.find('-');
  const std::size_t slash = value.find('/');
  // For "0-99/1000", dash is 1 and slash is 4, so first is read from "0" and last from "99".
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return std::nullopt;
  const std::optional<std::uint64_t> first = ParseDecimalU64(value.substr(0, dash));
  const std::optional<std::uint64_t> last = ParseDecimalU64(value.substr(dash + 1, slash - dash - 1));
  // A range whose last equals its first is kept: it is one byte long.
  if (!first || !last || *last < *first) return std::nullopt;
  ContentRange range{{*first, *last}, std::nullopt};
  const std::string_view total = value.substr(slash + 1);
  if (total != "*") {
    range.total = ParseDecimalU64(total);
    // The total must exceed the last index: "0-99/100" passes, "0-99/99" fails; "*" leaves the
    // total empty.
    if (!range.total || *range.total <= *last) return std::nullopt;
  }
  return range;
}

std::string FormatContentRange(const ContentRange& range) {
  return std::string(kBytesUnit) + " " + std::to_string(range.range.first) + "-" + std::to_string(range.range.last) +
         "/" + (range.total ? std::to_string(*range.total) : std::string("*"));
}

std::optional<std::string> MultipartBoundary(std::string_view contentType) {
  const std::size_t semicolon = contentType.find(';');
  // The media type is the text before the first ';', with blanks trimmed.
  if (!EqualsIgnoringAsciiCase(Trimmed(contentType.substr(0, semicolon)), "multipart/byteranges")) return std::nullopt;
  std::string_view parameters = semicolon == std::string_view::npos ? std::string_view() : contentType.substr(semicolon);
  // Each pass drops the leading ';' and takes the text up to the next one. Parameters without '='
  // or with another name are skipped, and the first boundary parameter decides the result: if it
  // is bad, nothing is returned and later parameters are not tried.
  while (!parameters.empty()) {
    parameters.remove_prefix(1);  // the ';'
    const std::size_t next = parameters.find(';');
    const std::string_view parameter = Trimmed(parameters.substr(0, next));
    parameters = next == std::string_view::npos ? std::string_view() : parameters.substr(next);
    const std::size_t equals = parameter.find('=');
    if (equals == std::string_view::npos ||
        !EqualsIgnoringAsciiCase(Trimmed(parameter.substr(0, equals)), "boundary")) {
      continue;
    }
    std::string_view boundary = Trimmed(parameter.substr(equals + 1));
    // Quotes are removed only when both ends have one, so "\"abc\"" gives abc.
    if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"') {
      boundary = boundary.substr(1, boundary.size() - 2);
    }
    // RFC 2046 allows a space inside a boundary but not at its end.
    if (boundary.empty() || boundary.size() > 70 || boundary.back() == ' ' ||
        !std::all_of(boundary.begin(), boundary.end(), IsBoundaryChar)) {
      return std::nullopt;
    }
    return std::string(boundary);
  }
  return std::nullopt;
}

// The head starts with CR LF. After a part's bytes this forms the delimiter the reader matches
// byte by byte. Before the first part it makes an empty preamble line, which the reader skips.
std::string MultipartPartHead(std::string_view boundary, std::string_view contentType, const ContentRange& range) {
  std::string head = "\r\n--";
  head.append(boundary).append("\r\nContent-Type: ").append(contentType);
  head.append("\r\nContent-Range: ").append(FormatContentRange(range)).append("\r\n\r\n");
  return head;
}

std::string MultipartClose(std::string_view boundary) {
  std::string close = "\r\n--";
  close.append(boundary).append("--\r\n");
  return close;
}

// The delimiter keeps the CR LF in front, so OnLine drops its first two bytes to get the boundary
// line.
MultipartRangesReader::MultipartRangesReader(std::string boundary, MultipartSink& sink)
    : m_delimiter("\r\n--" + boundary), m_sink(sink) {}

bool MultipartRangesReader::Fail(MultipartError error) {
  m_state = State::Failed;
  m_error = error;
  return false;
}

bool MultipartRangesReader::Feed(std::string_view bytes) {
  while (!bytes.empty()) {
    switch (m_state) {
      case State::Closed:
        return true;  // the epilogue
      case State::Failed:
        return false;
      case State::Data: {
        // The cast cannot truncate, because take is at most bytes.size().
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(m_left, bytes.size()));
        if (take > 0 && !m_sink.OnPartData(bytes.substr(0, take))) return Fail(MultipartError::Stopped);
        bytes.remove_prefix(take);
        m_left -= take;
        // A part of range 0-99 ends after 100 bytes. Then OnPartEnd runs and delimiter matching
        // starts again from its first byte.
        if (m_left == 0) {
          if (!m_sink.OnPartEnd()) return Fail(MultipartError::Stopped);
          m_state = State::Delimiter;
          m_matched = 0;
        }
        break;
      }
      case State::Delimiter: {
        // Exactly CR LF "--" boundary after a part's bytes; the rest of its line follows.
        if (bytes.front() != m_delimiter[m_matched]) return Fail(MultipartError::Malformed);
        bytes.remove_prefix(1);
        if (++m_matched == m_delimiter.size()) {
          m_state = State::BoundaryTail;
          m_line.clear();
        }
        break;
      }
      case State::Preamble:
      case State::BoundaryTail:
      case State::Headers: {
        // Bytes up to the next LF join m_line. Without an LF, the partial line is kept and the
        // reader waits for the next chunk.
        const std::size_t lf = bytes.find('\n');
        const std::string_view piece = bytes.substr(0, lf);
        const std::size_t limit = m_state == State::Headers ? kMaxPartHeaders : kMaxPreamble;
        // BoundaryTail shares m_preambleBytes with the preamble, and that count is never reset. So
        // the preamble and the rest of every boundary line draw on one 1024-byte budget.
        std::size_t& counted = m_state == State::Headers ? m_headerBytes : m_preambleBytes;
        counted += piece.size() + (lf == std::string_view::npos ? 0 : 1);
        if (counted > limit) return Fail(MultipartError::TooLong);
        m_line.append(piece);
        if (lf == std::string_view::npos) return true;
        bytes.remove_prefix(lf + 1);
        // A bare LF also ends a line; only a CR right before it is dropped.
        if (!m_line.empty() && m_line.back() == '\r') m_line.pop_back();
        // The line is moved out and m_line emptied before OnLine, so the next line starts empty
        // whatever state OnLine sets.
        const std::string line = std::move(m_line);
        m_line.clear();
        if (!OnLine(line)) return false;
        break;
      }
    }
  }
  return m_state != State::Failed;
}

bool MultipartRangesReader::OnLine(std::string_view line) {
  // m_delimiter without its leading CR LF.
  const std::string_view dashBoundary = std::string_view(m_delimiter).substr(2);  // "--" boundary
  switch (m_state) {
    case State::Preamble:
      // The body opens with the first boundary line, often after an empty line.
      if (line.substr(0, dashBoundary.size()) != dashBoundary) return true;
      line.remove_prefix(dashBoundary.size());
      [[fallthrough]];
    case State::BoundaryTail: {
      if (line.substr(0, 2) == "--") {
        m_state = State::Closed;
        return true;
      }
      // After the boundary only blanks may follow on its line.
      if (!Trimmed(line).empty()) return Fail(MultipartError::Malformed);
      m_state = State::Headers;
      m_headerBytes = 0;
      m_range.reset();
      return true;
    }
    case State::Headers: {
      if (line.empty()) return EndHeaders();
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) return Fail(MultipartError::Malformed);
      if (EqualsIgnoringAsciiCase(line.substr(0, colon), "Content-Range")) {
        // Headers other than Content-Range, such as Content-Type, are accepted and ignored.
        if (m_range) return Fail(MultipartError::NoRange);  // two of them: neither can be trusted
        m_range = ParseContentRange(line.substr(colon + 1));
        if (!m_range) return Fail(MultipartError::NoRange);
      }
      return true;
    }
    // Feed calls OnLine only in the three states above.
    default:
      return Fail(MultipartError::Malformed);
  }
}

bool MultipartRangesReader::EndHeaders() {
  // The empty line ends a part's headers. The sink learns of the part before any of its bytes
  // arrive.
  if (!m_range) return Fail(MultipartError::NoRange);
  if (!m_sink.OnPart(*m_range)) return Fail(MultipartError::Stopped);
  m_left = m_range->range.Length();
  m_state = State::Data;
  return true;
}

bool MultipartRangesReader::Finish() {
  if (m_state == State::Closed) return true;
  // An earlier error is kept; Unfinished is recorded only when none was.
  if (m_state != State::Failed) Fail(MultipartError::Unfinished);
  return false;
}
