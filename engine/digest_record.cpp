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

std::string Md5Of(std::string_view bytes) {
  Md5Context context;
  context.Init();
  context.Update(bytes.data(), bytes.size());
  context.Final();
  return Md5DigestToHex(context.digest);
}

bool IsDigestText(std::string_view text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// A name that a line can hold; listed names never hold these bytes anyway.
bool IsRecordableName(std::string_view name) {
  return !name.empty() && name.find_first_of(std::string_view("\n\r\0", 3)) == std::string_view::npos;
}

// Takes the text up to the next space; false when there is none or it is empty.
bool TakeWord(std::string_view& line, std::string_view& word) {
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos || space == 0) return false;
  word = line.substr(0, space);
  line.remove_prefix(space + 1);
  return true;
}

template <typename Number>
bool TakeNumber(std::string_view& line, Number& value) {
  std::string_view word;
  if (!TakeWord(line, word)) return false;
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  return error == std::errc() && end == word.data() + word.size();
}

bool ParseEntry(std::string_view line, std::string& name, RecordedDigest& entry) {
  std::string_view digest;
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
  bytes.reserve(kPiece + 512);
  const auto handOn = [&] {
    check.Update(bytes.data(), bytes.size());
    const bool written = write(bytes);
    bytes.clear();
    return written;
  };
  bytes += kHeader;
  std::size_t lines = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const DigestRecordLine line = lineAt(i);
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
  if (bytes.size() > kMaxDigestRecordBytes || bytes.substr(0, kHeader.size()) != kHeader) return false;
  if (bytes.empty() || bytes.back() != '\n') return false;
  // The closing line is the last one; everything before it is what its digest covers.
  const std::size_t closing = bytes.rfind('\n', bytes.size() - 2) + 1;
  if (closing < kHeader.size()) return false;
  std::string_view trailer = bytes.substr(closing, bytes.size() - 1 - closing);
  const std::string_view body = bytes.substr(0, closing);
  if (trailer.substr(0, kTrailer.size()) != kTrailer) return false;
  trailer.remove_prefix(kTrailer.size());
  std::size_t count = 0;
  if (!TakeNumber(trailer, count) || trailer != Md5Of(body)) return false;

  std::string_view rest = body.substr(kHeader.size());
  entries.reserve(std::min(count, rest.size() / 40));  // a line holds at least 40 bytes
  std::string name;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    RecordedDigest entry;
    if (!ParseEntry(rest.substr(0, end), name, entry)) {
      entries.clear();
      return false;
    }
    entries[name] = std::move(entry);
    rest.remove_prefix(end + 1);
  }
  if (entries.size() != count) {
    entries.clear();
    return false;
  }
  return true;
}

DigestRecordEntries LoadDigestRecord(const std::wstring& path) {
  DigestRecordEntries entries;
  InputFile file;
  FileIdentity record;
  if (!file.OpenShared(path) || !file.Identity(record) || record.size > kMaxDigestRecordBytes) return entries;
  std::string bytes(static_cast<std::size_t>(record.size) + 1, '\0');
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const std::int64_t count = file.Read(bytes.data() + filled, bytes.size() - filled);
    if (count < 0) return entries;
    if (count == 0) break;
    filled += static_cast<std::size_t>(count);
  }
  bytes.resize(filled);
  if (!DecodeDigestRecord(bytes, entries)) return entries;
  std::erase_if(entries, [&](const auto& entry) {
    const FileIdentity& id = entry.second.identity;
    return id.modifiedNs >= record.modifiedNs || id.changedNs >= record.modifiedNs;
  });
  return entries;
}

bool WriteFileAtomically(const std::wstring& temp, const std::wstring& path, std::string_view bytes) {
  return WriteFileAtomically(temp, path, [&](const std::function<bool(std::string_view)>& write) { return write(bytes); });
}

bool WriteFileAtomically(const std::wstring& temp, const std::wstring& path,
                         const std::function<bool(const std::function<bool(std::string_view)>&)>& produce) {
  OutputFile file;
  bool written = file.Create(temp) &&
                 produce([&](std::string_view piece) { return file.Write(piece.data(), piece.size()); }) &&
                 file.Sync();
  written = file.Close() && written;
  if (written && ReplaceFileAtomically(temp, path)) return true;
  DeleteFileOnce(temp);
  return false;
}
