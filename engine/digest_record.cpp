/*
 * Writes and reads the digest record: a header line, one line per file in rising name order, and a
 * closing line with the entry count and the MD5 of every byte before it. The encoder hands its
 * bytes on in pieces, and the reader checks the same layout line by line as the bytes arrive. The
 * reader passes each parsed entry on at once, so only Finish says whether those entries may be
 * used. ReadDigestRecord feeds the reader from the file and leaves out entries too close to the
 * record's own write time, and WriteFileAtomically writes through a temporary file that it renames
 * over the target.
 */
#include "engine/digest_record.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <functional>
#include <vector>

#include "data/md5.h"

namespace {

constexpr std::string_view kHeader = "kestrune digest record 1\n";
constexpr std::string_view kTrailer = "end ";

// Exactly 32 lowercase hex characters; an uppercase or shorter digest rejects the line and with it
// the whole record.
bool IsDigestText(std::string_view text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// A name that a line can hold; listed names never hold these bytes anyway.
bool IsRecordableName(std::string_view name) {
  // The explicit length 3 keeps the NUL byte in the set, where a plain literal would stop before
  // it. The name takes the rest of its line, so it may hold spaces but never a line end.
  return !name.empty() && name.find_first_of(std::string_view("\n\r\0", 3)) == std::string_view::npos;
}

// Takes the text up to the next space; false when there is none or it is empty.
bool TakeWord(std::string_view& line, std::string_view& word) {
  const std::size_t space = line.find(' ');
  // A leading space fails, so two spaces in a row between fields reject the line.
  if (space == std::string_view::npos || space == 0) return false;
  word = line.substr(0, space);
  line.remove_prefix(space + 1);
  return true;
}

template <typename Number>
bool TakeNumber(std::string_view& line, Number& value) {
  std::string_view word;
  if (!TakeWord(line, word)) return false;
  // The whole word must be read: for "12x" the end stops before x and the line is rejected, and an
  // out-of-range value sets an error.
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  return error == std::errc() && end == word.data() + word.size();
}

bool ParseEntry(std::string_view line, std::string& name, RecordedDigest& entry) {
  std::string_view digest;
  // The fields come in this order: digest, device, inode, size, modification time, change time,
  // and then the name as everything left.
  if (!TakeWord(line, digest) || !IsDigestText(digest)) return false;
  FileIdentity& identity = entry.identity;
  if (!TakeNumber(line, identity.device) || !TakeNumber(line, identity.inode) ||
      !TakeNumber(line, identity.size) || !TakeNumber(line, identity.modifiedNs) ||
      !TakeNumber(line, identity.changedNs)) {
    return false;
  }
  if (!IsRecordableName(line)) return false;
  entry.digest = Md5Value::FromText(digest);
  name.assign(line);
  return true;
}

}  // namespace

bool EncodeDigestRecord(const DigestRecordEntries& entries, const std::function<bool(std::string_view)>& write) {
  std::vector<const DigestRecordEntries::value_type*> sorted;
  sorted.reserve(entries.size());
  for (const auto& entry : entries) sorted.push_back(&entry);
  // Sorted because the reader demands strictly rising names, and an unordered map's own order
  // would fail it.
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
  return EncodeDigestRecord(
      sorted.size(),
      [&](std::size_t i) {
        return DigestRecordLine{sorted[i]->first, sorted[i]->second.identity, sorted[i]->second.digest};
      },
      write);
}

bool EncodeDigestRecord(std::size_t count, const std::function<DigestRecordLine(std::size_t)>& lineAt,
                        const std::function<bool(std::string_view)>& write) {
  // Handed on in pieces: a record of 100,000 files is never held whole.
  constexpr std::size_t kPiece = 64 * 1024;
  Md5Context check;
  check.Init();
  std::string bytes;
  // A piece is handed on only once it reaches kPiece, usually overshooting by part of a line.
  bytes.reserve(kPiece + 512);
  const auto handOn = [&] {
    // The MD5 covers exactly the bytes written before the trailer, header included, as the reader
    // hashes them line by line.
    check.Update(bytes.data(), bytes.size());
    const bool written = write(bytes);
    bytes.clear();
    return written;
  };
  bytes += kHeader;
  std::size_t lines = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const DigestRecordLine line = lineAt(i);
    // Lines the reader could not take back are skipped and not counted, so the trailer's count
    // matches what is written.
    if (!IsRecordableName(line.name) || !line.digest.Valid()) continue;
    const FileIdentity& id = line.identity;
    bytes += line.digest.Text();
    bytes += ' ' + std::to_string(id.device) + ' ' + std::to_string(id.inode) + ' ' + std::to_string(id.size) +
             ' ' + std::to_string(id.modifiedNs) + ' ' + std::to_string(id.changedNs) + ' ';
    bytes += line.name;
    bytes += '\n';
    ++lines;
    if (bytes.size() >= kPiece && !handOn()) return false;
  }
  if (!bytes.empty() && !handOn()) return false;
  check.Final();
  // With three lines written, the trailer is "end 3 " followed by the 32-digit hex sum and a line
  // end.
  return write(std::string(kTrailer) + std::to_string(lines) + ' ' + Md5DigestToHex(check.digest) + '\n');
}

std::string EncodeDigestRecord(const DigestRecordEntries& entries) {
  std::string bytes;
  EncodeDigestRecord(entries, [&](std::string_view piece) {
    bytes += piece;
    return true;
  });
  return bytes;
}

bool DecodeDigestRecord(std::string_view bytes, DigestRecordEntries& entries) {
  entries.clear();
  // Entries reach the map before the record is known to be whole, and they are dropped below when
  // it is not.
  DigestRecordReader reader([&](std::string_view name, const RecordedDigest& entry) { entries[std::string(name)] = entry; });
  if (reader.Feed(bytes) && reader.Finish()) return true;
  entries.clear();
  return false;
}

DigestRecordReader::DigestRecordReader(Take take) : m_take(std::move(take)) { m_check.Init(); }

bool DigestRecordReader::Feed(std::string_view piece) {
  // No line of ours comes near this; garbage without line ends is not held without bound.
  constexpr std::size_t kMaxLine = 64 * 1024;
  if (m_failed) return false;
  m_fed += piece.size();
  // Sets m_failed and returns false in one step, and every later Feed returns false at once.
  if (m_fed > kMaxDigestRecordBytes) return !(m_failed = true);
  while (!piece.empty()) {
    const std::size_t end = piece.find('\n');
    if (end == std::string_view::npos) {
      // A piece without a line end waits in m_pending, and a line over kMaxLine fails the record
      // instead of growing without bound.
      if (m_pending.size() + piece.size() > kMaxLine) return !(m_failed = true);
      m_pending.append(piece);
      return true;
    }
    bool taken;
    if (m_pending.empty()) {
      // A line that lies wholly inside this piece is parsed in place, without copying.
      taken = TakeLine(piece.substr(0, end));
    } else {
      m_pending.append(piece.substr(0, end));
      taken = TakeLine(m_pending);
      m_pending.clear();
    }
    if (!taken) return !(m_failed = true);
    piece.remove_prefix(end + 1);
  }
  return true;
}

bool DigestRecordReader::TakeLine(std::string_view line) {
  if (m_closed) return false;  // nothing may follow the closing line
  const auto check = [&] {
    m_check.Update(line.data(), line.size());
    m_check.Update("\n", 1);
  };
  if (!m_headerTaken) {
    // Compared without its line end, since TakeLine gets lines with the '\n' stripped.
    if (line != kHeader.substr(0, kHeader.size() - 1)) return false;
    m_headerTaken = true;
    check();
    return true;
  }
  if (line.substr(0, kTrailer.size()) == kTrailer) {
    line.remove_prefix(kTrailer.size());
    std::size_t count = 0;
    // A copy is finalised so that the running context stays as it is.
    Md5Context sum = m_check;
    sum.Final();
    // The count and the digest must both match, and nothing may follow the digest.
    if (!TakeNumber(line, count) || count != m_lines || line != Md5DigestToHex(sum.digest)) return false;
    m_closed = true;
    return true;
  }
  std::string name;
  RecordedDigest entry;
  // Strictly rising names mean a duplicate or out-of-order name fails the record, so each name is
  // handed on once.
  if (!ParseEntry(line, name, entry) || (m_lines > 0 && !(m_lastName < name))) return false;
  check();
  ++m_lines;
  m_take(name, entry);
  m_lastName = std::move(name);
  return true;
}

bool DigestRecordReader::Finish() { return !m_failed && m_closed && m_pending.empty(); }

bool ReadDigestRecord(const std::wstring& path, const DigestRecordReader::Take& take) {
  InputFile file;
  FileIdentity record;
  // The size is checked first, so an oversized file is never read.
  if (!file.OpenShared(path) || !file.Identity(record) || record.size > kMaxDigestRecordBytes) return false;
  DigestRecordReader reader([&](std::string_view name, const RecordedDigest& entry) {
    const FileIdentity& id = entry.identity;
    // Both times must be strictly earlier than the record's modification time. For a record
    // written at time T, a file modified at T is left out.
    if (id.modifiedNs < record.modifiedNs && id.changedNs < record.modifiedNs) take(name, entry);
  });
  std::vector<char> piece(64 * 1024);
  for (;;) {
    const std::int64_t count = file.Read(piece.data(), piece.size());
    if (count < 0) return false;
    // At end of file the record counts only if the trailer came and no partial line is pending.
    if (count == 0) return reader.Finish();
    if (!reader.Feed(std::string_view(piece.data(), static_cast<std::size_t>(count)))) return false;
  }
}

bool WriteFileAtomically(const std::wstring& temp, const std::wstring& path, std::string_view bytes) {
  return WriteFileAtomically(temp, path, [&](const std::function<bool(std::string_view)>& write) { return write(bytes); });
}

bool WriteFileAtomically(const std::wstring& temp, const std::wstring& path,
                         const std::function<bool(const std::function<bool(std::string_view)>&)>& produce) {
  OutputFile file;
  // Nothing is produced if temp cannot be created, and Sync runs only after a full write.
  bool written = file.Create(temp) &&
                 produce([&](std::string_view piece) { return file.Write(piece.data(), piece.size()); }) &&
                 file.Sync();
  // Close runs even after a failure, so the handle is released before temp is deleted.
  written = file.Close() && written;
  if (written && ReplaceFileAtomically(temp, path)) return true;
  DeleteFileOnce(temp);
  return false;
}
