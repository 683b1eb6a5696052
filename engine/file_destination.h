#pragma once
// Where one file's bytes go while they arrive: the temporary file of its download slot, the
// record that lets a later transfer ask for the rest, and the digests of every byte written.
// Whatever source fills it (a whole-file download today), the check and the move into place
// work from here.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "data/sha256.h"
#include "engine/partial_record.h"
#include "engine/stream_digest.h"
#include "transport/server_connection.h"

// The digests of a file's bytes, started again when the file starts again. A download checked
// against a signed SHA-256 computes no MD5 as it streams: the signed listing gives both digests of
// the same bytes, so the bytes of the signed SHA-256 are the bytes of the listed MD5.
struct FileDigests {
  FileDigests(bool sha256, bool md5OnOwnThread);
  void Restart();
  void Update(const char* data, std::size_t size);
  bool withSha256;
  bool md5OnOwnThread;
  std::unique_ptr<StreamDigest> md5;
  std::unique_ptr<Sha256> sha;
};

class FileDestination {
 public:
  // Slot `slot`'s temporary file for the listed file `name` (listed digest `md5`), to be put in
  // place as `target`. `sha256`: its bytes are checked against a signed SHA-256; `md5OnOwnThread`:
  // the MD5 is computed on a thread of its own (when no other downloads overlap this one).
  FileDestination(int slot, std::string name, std::string target, std::string md5, bool sha256, bool md5OnOwnThread);
  FileDestination(const FileDestination&) = delete;
  FileDestination& operator=(const FileDestination&) = delete;

  int Slot() const { return m_slot; }
  const std::string& Name() const { return m_name; }
  const std::string& Target() const { return m_target; }
  const std::string& Md5() const { return m_md5; }

  // Picks up the slot's kept partial file of this file: its bytes are digested and writing goes on
  // after them. False, with the partial removed, when it cannot be used (longer than `listedSize`,
  // not a regular file of ours, shorter than its record).
  bool Resume(const PartialRecord& kept, std::optional<std::uint64_t> listedSize);
  // A new, empty file at byte 0; false when it cannot be created.
  bool Create();
  bool IsOpen() const { return m_download.file.IsOpen(); }
  // Writes and digests the next bytes; false when they could not be written (LastFileFault says
  // why). A record is refreshed every few MiB, so a killed run loses little.
  bool Append(const char* data, std::size_t size);
  // Bytes of the file written so far, all digested.
  std::uint64_t Position() const { return m_position; }
  // The server's word for the version of the bytes written (ETag or Last-Modified), kept in the
  // record so that the rest is asked for only from the same version.
  const std::string& Validator() const { return m_validator; }
  void SetValidator(std::string validator) { m_validator = std::move(validator); }

  // Records what is written so far, for a retry or a later run.
  void SaveRecord();
  // Forgets everything written: the file starts again at byte 0.
  void StartAgain();
  // Keeps what was written with its record for a later transfer (nothing when nothing was recorded).
  void Keep();
  // Removes the file and its record.
  void Discard();
  // Syncs (when it replaces a file), closes and moves the file onto its target in one step,
  // whatever source filled it; false when that failed (LastFileFault says why).
  bool PutInPlace();
  // Closes the file; the bytes stay until they are placed or discarded.
  void Close() { m_download.file.Close(); }
  const std::wstring& TempPath() const { return m_download.tempPath; }
  FileDigests& Digests() { return m_digests; }

  // The transport's state of this one download: its request (the source's part) and this
  // temporary file, which it moves onto the target.
  DownloadManager& Download() { return m_download; }

 private:
  const int m_slot;
  const std::string m_name;
  const std::string m_target;
  const std::string m_md5;  // the listed digest's text, as records keep it
  DownloadManager m_download;
  FileDigests m_digests;
  std::uint64_t m_position = 0;  // bytes of the file in the temporary file
  std::uint64_t m_recorded = 0;  // bytes the slot's record names
  std::string m_validator;
};
