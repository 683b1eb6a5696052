#pragma once
// The digests of one run kept in the game folder for the next, each with the identity of the file
// it was taken from, so that a launch with nothing to do reads no file of the game. The record is
// only ever a hint: anything wrong with it means every file is digested again.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/files.h"
#include "data/md5.h"
#include "engine/md5_value.h"

struct RecordedDigest {
  FileIdentity identity;
  Md5Value digest;
  bool operator==(const RecordedDigest&) const = default;
};
using DigestRecordEntries = std::unordered_map<std::string, RecordedDigest>;  // by local file name

// A record larger than this is not ours: 100,000 files with names of the longest listed length
// take well under half of it.
inline constexpr std::size_t kMaxDigestRecordBytes = 64u << 20;

// The file's bytes: a header line, one line per file in name order, and a closing line holding the
// count and the MD5 of everything before it, so that a cut or altered record is noticed.
std::string EncodeDigestRecord(const DigestRecordEntries& entries);
// The same bytes handed to `write` a piece at a time; false as soon as `write` is.
bool EncodeDigestRecord(const DigestRecordEntries& entries, const std::function<bool(std::string_view)>& write);
// One entry as the encoder takes it.
struct DigestRecordLine {
  std::string_view name;
  const FileIdentity& identity;
  const Md5Value& digest;
};
// The same bytes for `count` entries already in name order, the i-th given by `lineAt(i)`.
bool EncodeDigestRecord(std::size_t count, const std::function<DigestRecordLine(std::size_t)>& lineAt,
                        const std::function<bool(std::string_view)>& write);
// False, with no entries, for anything but a whole record of ours.
bool DecodeDigestRecord(std::string_view bytes, DigestRecordEntries& entries);

// Reads a record as its bytes arrive, handing on each entry as soon as its line is whole, so that
// a record of 100,000 files is never held. Nothing handed on may be trusted until Finish says that
// everything fed was one whole record of ours.
class DigestRecordReader {
 public:
  using Take = std::function<void(std::string_view name, const RecordedDigest& entry)>;
  explicit DigestRecordReader(Take take);
  // False once the bytes cannot be a record of ours; what is fed after that is ignored.
  bool Feed(std::string_view piece);
  bool Finish();

 private:
  bool TakeLine(std::string_view line);  // one line without its line end

  Take m_take;
  Md5Context m_check;       // of every byte before the closing line
  std::string m_pending;    // the start of a line whose end has not come yet
  std::size_t m_fed = 0;
  std::size_t m_lines = 0;  // entries handed on
  std::string m_lastName;   // names come in strictly rising order, so none comes twice
  bool m_headerTaken = false;
  bool m_closed = false;    // the closing line came and matched
  bool m_failed = false;
};

// Reads the record at `path` a piece at a time, handing `take` each entry that can be trusted:
// one whose file was modified or changed no earlier than the record itself was written is left
// out, as a change made within the clock's resolution of its digest would not show. False when
// the record is missing or damaged; then nothing handed on may be used.
bool ReadDigestRecord(const std::wstring& path, const DigestRecordReader::Take& take);

// Writes `bytes` to a fresh `temp` (whatever had the name is removed, never followed), puts them
// on the disk and renames `temp` over `path`; no moment sees a partial record. False on any
// failure, with `temp` removed.
bool WriteFileAtomically(const std::wstring& temp, const std::wstring& path, std::string_view bytes);
// The same for bytes that `produce` hands to the writer it is given, a piece at a time.
bool WriteFileAtomically(const std::wstring& temp, const std::wstring& path,
                         const std::function<bool(const std::function<bool(std::string_view)>&)>& produce);
