#pragma once
// The body of a reply with a file's or a pack's bytes: one range of them, or the parts of a
// multipart/byteranges body with their heads (protocol/multipart_ranges.h), read from the source
// only where the reply needs them (libmicrohttpd's content callback), so no reply is built in
// memory or on disk. A source that can no longer give the bytes its reply was planned with ends
// the reply: the client sees a short body, never a mix of two versions.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/fd_posix.h"
#include "common/files.h"
#include "protocol/multipart_ranges.h"

// What a reply's bytes are read from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to `capacity` (at least one) bytes from `offset`, which lies within the source: how many
  // were read, at least one; nothing when the bytes are not those the reply was planned with.
  virtual std::optional<std::size_t> Read(std::uint64_t offset, char* buffer, std::size_t capacity) = 0;
};

// One open file as it was when it was opened: once it changes or shrinks it gives nothing more
// (sendfile would spin on a file cut short). Each read is checked after it is made, so bytes read
// while a writer was at work are never handed out.
class FileSource : public ByteSource {
 public:
  FileSource(UniqueFd fd, const FileIdentity& identity) : m_fd(std::move(fd)), m_identity(identity) {}
  std::optional<std::size_t> Read(std::uint64_t offset, char* buffer, std::size_t capacity) override;

 private:
  UniqueFd m_fd;
  FileIdentity m_identity;
};

// The type every part of a multipart body declares.
inline constexpr std::string_view kPartType = "application/octet-stream";

class ReplyBody {
 public:
  // Bytes [offset, offset + length) of `source`.
  ReplyBody(std::unique_ptr<ByteSource> source, std::uint64_t offset, std::uint64_t length);
  // A multipart/byteranges body: each of `parts` of a resource of `total` bytes with its head,
  // then the closing delimiter.
  ReplyBody(std::unique_ptr<ByteSource> source, std::span<const ByteRange> parts, std::uint64_t total,
            std::string_view boundary);

  std::uint64_t Size() const { return m_size; }
  // The body's next bytes from `position` (where the last call ended, as the library asks): how
  // many, 0 once all are out; nothing when the source failed.
  std::optional<std::size_t> Fill(std::uint64_t position, char* buffer, std::size_t capacity);

 private:
  // Text of the body itself, or `length` bytes of the source from `offset`.
  struct Piece {
    std::string text;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
  };
  void Seek(std::uint64_t position);

  std::unique_ptr<ByteSource> m_source;
  std::vector<Piece> m_pieces;
  std::uint64_t m_size = 0;
  std::size_t m_piece = 0;        // where the next byte comes from
  std::uint64_t m_within = 0;     // bytes of that piece already given
  std::uint64_t m_position = 0;   // of the next byte in the body
};

// A boundary for a multipart body, random so that no file is likely to hold it: our clients read
// parts by their lengths, others may look for it.
std::string NewBoundary();
