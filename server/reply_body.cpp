/*
 * Serves a reply body in pieces, copying only what each call asks for. The constructors split the
 * body into fixed text (multipart heads and the closing delimiter) and spans of the source. Fill
 * copies from those pieces while keeping a cursor: the piece index, the offset within it and the
 * body position. A call at any other position goes through Seek, which walks the pieces from the
 * start. FileSource reads spans with pread and rechecks the file's identity after each read.
 */
#include "server/reply_body.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "common/file_identity_posix.h"

std::optional<std::size_t> FileSource::Read(std::uint64_t offset, char* buffer, std::size_t capacity) {
  ssize_t got = -1;
  do {
    got = ::pread(m_fd.Get(), buffer, capacity, static_cast<off_t>(offset));
  } while (got < 0 && errno == EINTR);
  // Zero bytes means the offset now lies at or past the end, so the file was cut short since
  // planning; that ends the reply like an error does.
  if (got <= 0) return std::nullopt;
  struct stat now {};
  // The identity is compared after the read, so a change made while pread ran is still caught and
  // those bytes are never returned.
  if (::fstat(m_fd.Get(), &now) != 0 || !(IdentityOf(now) == m_identity)) return std::nullopt;
  return static_cast<std::size_t>(got);
}

ReplyBody::ReplyBody(std::unique_ptr<ByteSource> source, std::uint64_t offset, std::uint64_t length)
    : m_source(std::move(source)), m_size(length) {
  // An empty range gets no piece, so Fill returns 0 on its first call.
  if (length > 0) m_pieces.push_back({{}, offset, length});
}

ReplyBody::ReplyBody(std::unique_ptr<ByteSource> source, std::span<const ByteRange> parts, std::uint64_t total,
                     std::string_view boundary)
    : m_source(std::move(source)) {
  for (const ByteRange& part : parts) {
    m_pieces.push_back({MultipartPartHead(boundary, kPartType, {part, total}), 0, 0});
    m_pieces.push_back({{}, part.first, part.Length()});
  }
  m_pieces.push_back({MultipartClose(boundary), 0, 0});
  // For example, one part with a 70-byte head and 100 bytes of data, plus a 30-byte close, gives a
  // Size of 200.
  for (const Piece& piece : m_pieces) m_size += piece.text.empty() ? piece.length : piece.text.size();
}

void ReplyBody::Seek(std::uint64_t position) {
  m_piece = 0;
  m_within = 0;
  m_position = 0;
  while (m_piece < m_pieces.size()) {
    const Piece& piece = m_pieces[m_piece];
    const std::uint64_t length = piece.text.empty() ? piece.length : piece.text.size();
    // A position past the end leaves m_piece at the piece count, so the next Fill returns 0.
    if (position - m_position < length) {
      m_within = position - m_position;
      break;
    }
    m_position += length;
    ++m_piece;
  }
  m_position = position;
}

std::optional<std::size_t> ReplyBody::Fill(std::uint64_t position, char* buffer, std::size_t capacity) {
  if (position != m_position) Seek(position);
  std::size_t filled = 0;
  while (filled < capacity && m_piece < m_pieces.size()) {
    const Piece& piece = m_pieces[m_piece];
    std::size_t got = 0;
    if (!piece.text.empty()) {
      got = static_cast<std::size_t>(std::min<std::uint64_t>(capacity - filled, piece.text.size() - m_within));
      std::memcpy(buffer + filled, piece.text.data() + m_within, got);
    } else {
      const std::size_t wanted =
          static_cast<std::size_t>(std::min<std::uint64_t>(capacity - filled, piece.length - m_within));
      const std::optional<std::size_t> read = m_source->Read(piece.offset + m_within, buffer + filled, wanted);
      // What was read before the failure still goes out; the next call fails.
      if (!read) return filled > 0 ? std::optional<std::size_t>(filled) : std::nullopt;
      got = std::min(*read, wanted);
    }
    filled += got;
    m_within += got;
    m_position += got;
    if (m_within == (piece.text.empty() ? piece.length : piece.text.size())) {
      ++m_piece;
      m_within = 0;
    } else if (piece.text.empty()) {
      // Text pieces never stop early: only a source span can end a call before the buffer is full.
      break;  // a short read: the rest on the next call
    }
  }
  return filled;
}

std::string NewBoundary() {
  // One generator per thread, so none is shared.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string boundary = "kestrune-";
  for (int word = 0; word < 2; ++word) {
    std::uint64_t bits = generator();
    // The bits are taken four at a time, lowest first, so the two words add 32 hex digits after
    // the prefix.
    for (int i = 0; i < 16; ++i, bits >>= 4) boundary += kDigits[bits & 0xF];
  }
  return boundary;
}
