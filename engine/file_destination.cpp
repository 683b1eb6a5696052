/*
 * Tracks one file's download into its slot's temporary file: every appended byte is digested and
 * counted, and a record of name, digest, position and validator is saved every 8 MiB and when the
 * file is kept. Resume digests the kept bytes again, StartAgain and Discard drop the file and its
 * record, and PutInPlace moves the finished file onto its target.
 */
#include "engine/file_destination.h"

#include "common/names.h"

namespace {

// A partial file's record is refreshed after this many more bytes, so a kill loses little.
constexpr std::uint64_t kRecordEvery = 8u << 20;

}  // namespace

FileDigests::FileDigests(bool sha256, bool md5OnOwnThread) : withSha256(sha256), md5OnOwnThread(md5OnOwnThread) {
  Restart();
}

void FileDigests::Restart() {
  // Exactly one digest runs: SHA-256 when the bytes are checked against a signed one, else MD5.
  md5 = withSha256 ? nullptr : std::make_unique<StreamDigest>(md5OnOwnThread);
  sha = withSha256 ? std::make_unique<Sha256>() : nullptr;
}

void FileDigests::Update(const char* data, std::size_t size) {
  if (md5) md5->Update(data, size);
  if (sha) sha->Update(data, size);
}

FileDestination::FileDestination(int slot, std::string name, std::string target, std::string md5, bool sha256,
                                 bool md5OnOwnThread)
    : m_slot(slot),
      m_name(std::move(name)),
      m_target(std::move(target)),
      m_md5(std::move(md5)),
      m_download(names::TempFileName(slot)),
      m_digests(sha256, md5OnOwnThread) {}

bool FileDestination::Resume(const PartialRecord& kept, std::optional<std::uint64_t> listedSize) {
  const auto feed = [this](const char* data, std::size_t size) { m_digests.Update(data, size); };
  // Only a regular file of ours with at least the recorded bytes; the bytes past them may be
  // half-written and go.
  if ((!listedSize || kept.bytes <= *listedSize) && m_download.file.Reopen(m_download.tempPath, kept.bytes, feed)) {
    m_position = m_recorded = kept.bytes;
    m_validator = kept.validator;
    return true;
  }
  StartAgain();
  return false;
}

bool FileDestination::Create() { return m_download.file.Create(m_download.tempPath); }

bool FileDestination::Append(const char* data, std::size_t size) {
  if (!m_download.file.Write(data, size)) return false;
  m_digests.Update(data, size);
  m_position += size;
  // Measured from the last saved record, not from zero: with a record at 8 MiB, the next is due at
  // 16 MiB.
  if (m_position - m_recorded >= kRecordEvery) SaveRecord();
  return true;
}

void FileDestination::SaveRecord() {
  // Bytes are flushed before a record names them, and no record is saved for an empty file;
  // m_recorded moves only when the save succeeds.
  if (!m_download.file.IsOpen() || m_position == 0 || !m_download.file.Flush()) return;
  if (SavePartialRecord(m_slot, PartialRecord{m_name, m_md5, m_position, m_validator})) m_recorded = m_position;
}

void FileDestination::StartAgain() {
  m_download.file.Close();
  RemovePartial(m_slot);
  m_digests.Restart();
  m_position = 0;
  m_recorded = 0;
}

bool FileDestination::PutInPlace() {
  m_download.request.reset();
  return PutFileInPlace(m_download.file, m_download.tempPath, m_target);
}

void FileDestination::Keep() {
  m_download.request.reset();
  SaveRecord();
  m_download.file.Close();
  // A partial with no saved record is removed rather than left behind.
  if (m_recorded == 0) RemovePartial(m_slot);
}

void FileDestination::Discard() {
  m_download.AbandonDownload();
  RemovePartial(m_slot);
}
