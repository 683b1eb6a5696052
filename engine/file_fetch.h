#pragma once
// One listed file's download through a download slot: its requests, retries after a cut, the
// resumption of a kept partial file, the check of its bytes and their move into place.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/run_log.h"
#include "data/sha256.h"
#include "engine/stream_digest.h"
#include "engine/update_manager.h"

class UpdateManager::FileFetch {
 public:
  // Holds download slot `slot` (taken by the caller) and gives it back at its end.
  FileFetch(UpdateManager& manager, int slot, const DirInfo& dir, const std::string& name, const std::string& target,
            const Md5Value& digest);
  ~FileFetch();
  FileFetch(const FileFetch&) = delete;
  FileFetch& operator=(const FileFetch&) = delete;

  // UPDATE_DONE when the listed bytes are in place, else the code the failure gives the run.
  // `kept`: the slot's partial file of an earlier transfer of this file, if any.
  int Run(const std::optional<PartialRecord>& kept);

 private:
  // NotCompleted and NotTheListedBytes: code 5 (the server cannot be used now); LocalFailure
  // and Refused: code 0. Cut: the network ended the transfer early; it is tried again.
  enum class Outcome { NotCompleted, Completed, Aborted, LocalFailure, NotTheListedBytes, Refused, Cut };
  // What became of one request: its body is to be read, the file starts again with a plain
  // request, or the outcome is set.
  enum class Reply { Body, StartAgain, Settled };

  // The digests of the file's bytes, started again when the file starts again. A download checked
  // against a signed SHA-256 computes no MD5 as it streams: the signed listing gives both digests
  // of the same bytes, so the bytes of the signed SHA-256 are the bytes of the listed MD5.
  struct Digests {
    Digests(bool sha256, bool md5OnOwnThread);
    void Restart();
    void Update(const char* data, std::size_t size);
    bool withSha256;
    bool md5OnOwnThread;
    std::unique_ptr<StreamDigest> md5;
    std::unique_ptr<Sha256> sha;
  };

  // Picks up the slot's kept partial file, or drops it when it cannot be used.
  void ResumeKeptPartial(const PartialRecord& kept);
  Reply Request();
  void ReadBody();
  // After a cut: true when the file is tried again after a pause.
  bool RetryAfterCut();
  // The whole body is in: only the listed bytes are moved into place.
  void CheckAndMove();
  // Keeps the partial file for the next run or removes it, counts the file as done and logs it.
  void Settle();
  int Code();
  void SaveRecord();
  void StartAgain();
  std::int64_t ListedSizeOrUnknown() const { return m_listedSize ? static_cast<std::int64_t>(*m_listedSize) : -1; }

  UpdateManager& m_manager;
  const DirInfo& m_dir;
  const std::string& m_name;
  const std::string& m_target;
  const Md5Value& m_digest;
  const std::string m_md5;  // the listed digest's text, as records keep it
  const int m_slot;
  std::optional<std::uint64_t> m_listedSize;
  const ExtendedFileFields* const m_extended;  // the listed size and SHA-256, when the line had them
  bool m_sized = false;  // the file's size is in the run's total
  std::string m_objectPath;

  Outcome m_outcome = Outcome::NotCompleted;
  bool m_moveFailed = false;
  bool m_unverified = false;
  bool m_keptForNextRun = false;  // cut more often than it is retried
  int m_attempt = 0;              // retries so far
  DownloadManager m_download;
  Digests m_digests;
  const RunLogTimer m_timer;
  std::uint64_t m_position = 0;   // bytes of the file in the temporary file, all digested
  std::uint64_t m_recorded = 0;   // bytes the slot's record names
  std::string m_validator;        // the server's word for the version of the file
  std::int64_t m_announced = -1;  // the whole file's size as the server gave it
  std::vector<char> m_chunk;
};
