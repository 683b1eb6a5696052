#pragma once
// Byte ranges on the wire: the Range header a client sends for several ranges of one resource,
// a part's Content-Range, and the multipart/byteranges body of a 206 reply that carries several
// parts, with its reader and its writer. The reader takes each part's length from its
// Content-Range, never by searching for the boundary: file bytes may hold the boundary's text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// The most ranges a client asks for in one request. A server answers that many as the parts of one
// reply; update-server ignores the Range header of a request with more, and sends the whole.
inline constexpr std::size_t kMaxRequestRanges = 64;

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
  std::uint64_t Length() const { return last - first + 1; }
  bool operator==(const ByteRange&) const = default;
};

// "bytes=0-99,200-299": the value of a Range header asking for `ranges`, in the order given.
std::string RangeHeaderValue(std::span<const ByteRange> ranges);

// A Content-Range value "bytes FIRST-LAST/TOTAL" ("*" for an unknown total).
struct ContentRange {
  ByteRange range;
  std::optional<std::uint64_t> total;
  bool operator==(const ContentRange&) const = default;
};
std::optional<ContentRange> ParseContentRange(std::string_view value);
std::string FormatContentRange(const ContentRange& range);

// The boundary of a "multipart/byteranges; boundary=..." Content-Type (quoted or not); nothing for
// another type, or a boundary that breaks RFC 2046 (1 to 70 characters of its set).
std::optional<std::string> MultipartBoundary(std::string_view contentType);

// The writer's pieces: what goes before a part's bytes, and what closes the body.
std::string MultipartPartHead(std::string_view boundary, std::string_view contentType, const ContentRange& range);
std::string MultipartClose(std::string_view boundary);

// What the reader found, in the order of the body.
class MultipartSink {
 public:
  virtual ~MultipartSink() = default;
  // A part begins; false stops the reading.
  virtual bool OnPart(const ContentRange& range) = 0;
  // The next bytes of the current part, within its range; false stops the reading.
  virtual bool OnPartData(std::string_view bytes) = 0;
  // The current part's bytes are all in; false stops the reading.
  virtual bool OnPartEnd() = 0;
};

enum class MultipartError {
  None,
  Malformed,  // no boundary line where one belongs, a header that breaks its form, a bad delimiter
  NoRange,    // a part without a usable Content-Range
  TooLong,    // a preamble or a part's headers past their limits
  Stopped,    // the sink asked to stop
  Unfinished, // the body ended before its closing delimiter
};

class MultipartRangesReader {
 public:
  MultipartRangesReader(std::string boundary, MultipartSink& sink);

  // The next bytes of the body; false once reading has stopped (an error or the sink), and true
  // with Closed() once the closing delimiter has been read: the rest is an epilogue to ignore.
  bool Feed(std::string_view bytes);
  // The body has ended: true when it was closed.
  bool Finish();

  bool Closed() const { return m_state == State::Closed; }
  MultipartError Error() const { return m_error; }

 private:
  enum class State { Preamble, BoundaryTail, Headers, Data, Delimiter, Closed, Failed };
  bool Fail(MultipartError error);
  // A whole line (without CR LF) in the preamble, after a boundary or among a part's headers.
  bool OnLine(std::string_view line);
  bool EndHeaders();

  const std::string m_delimiter;  // CR LF "--" boundary: what follows every part's bytes
  MultipartSink& m_sink;
  State m_state = State::Preamble;
  MultipartError m_error = MultipartError::None;
  std::string m_line;                   // the line read so far
  std::size_t m_preambleBytes = 0;
  std::size_t m_headerBytes = 0;        // of the current part
  std::optional<ContentRange> m_range;  // of the current part
  std::uint64_t m_left = 0;             // bytes of the current part still to come
  std::size_t m_matched = 0;            // bytes of m_delimiter matched after a part
};
