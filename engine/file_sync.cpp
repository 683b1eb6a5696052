// Bringing listed files up to date: one download at a time through temp.dat.
#include "common/files.h"
#include "common/names.h"
#include "common/text.h"
#include "engine/local_fault.h"
#include "engine/name_rules.h"
#include "engine/stream_digest.h"
#include "engine/update_manager.h"
#include "transport/query_encoding.h"

namespace {

// Every read of a download lands here; only the worker downloads.
char downloadChunk[kDownloadChunkSize];

}  // namespace

bool UpdateManager::IsAbortRequested() {
  std::lock_guard guard(m_lock);
  return m_abort;
}

internet::TransferControl UpdateManager::TransferControlOfRun() {
  return internet::TransferControl{[this] { return IsAbortRequested(); }, nullptr};
}

bool UpdateManager::WasCancelled() {
  return internet::LastError() == internet::Error::Cancelled && IsAbortRequested();
}

bool UpdateManager::DownloadFile(DirInfo& dir, const std::string& name, const std::string& target,
                                 const std::wstring& digest) {
  {
    std::lock_guard guard(m_lock);
    m_currentSize = -1;
    m_currentReceived = -1;
    m_currentFile = name;
  }

  const std::string objectPath = FileRequestTarget(m_gameName, names::kPlatform, dir.name, name);

  // NotCompleted and NotTheListedBytes: code 5 (the server cannot be used now); LocalFailure
  // and Refused: code 0.
  enum class Outcome { NotCompleted, Completed, Aborted, LocalFailure, NotTheListedBytes, Refused };
  constexpr const char* kOutcomeNames[] = {"not completed", "completed", "aborted", "local failure",
                                           "not the listed bytes", "not on the server"};
  Outcome outcome = Outcome::NotCompleted;
  bool moveFailed = false;
  StreamDigest streamed;
  ClearFileFault();
  const RunLogTimer timer;
  bool sized = false;  // this file's size is in the run's total

  if (objectPath.size() > kMaxRequestTarget) {
    // The server cannot be asked for this name: a fault of the listing, not of the network.
    outcome = Outcome::LocalFailure;
  } else if (m_download.BeginDownload(objectPath, target, TransferControlOfRun())) {
    if (m_download.contentLength > 0) sized = CountFileSize(static_cast<std::int64_t>(m_download.contentLength));
    ServerConnection& connection = GetServerConnection();
    // An announced size that cannot fit is refused before a byte of it is written.
    if (const auto available = FreeSpace(L""); available && m_download.contentLength > *available) {
      g_localFault = DiskSpaceFault(m_download.contentLength - *available, AbsolutePath(L""));
      outcome = Outcome::LocalFailure;
    }
    while (outcome == Outcome::NotCompleted && !m_download.finished) {
      if (IsAbortRequested()) {
        outcome = Outcome::Aborted;
        break;
      }
      std::uint32_t count = 0;
      if (!connection.hRequest ||
          !connection.hRequest->Read(downloadChunk, kDownloadChunkSize, count)) {
        if (WasCancelled()) {
          outcome = Outcome::Aborted;
        } else {
          // Nothing more will come of this request: release it and temp.dat now.
          connection.hRequest.reset();
          m_download.file.Close();
        }
        break;
      }
      if (count > 0) {
        m_download.bytesReceived += count;
        if (!m_download.file.Write(downloadChunk, count)) {
          outcome = Outcome::LocalFailure;  // disk full or similar
          if (LastFileFault().kind == FileFaultKind::DiskFull && m_download.contentLength > 0) {
            const auto received = static_cast<std::uint64_t>(m_download.bytesReceived);
            const std::uint64_t missing =
                m_download.contentLength > received ? m_download.contentLength - received + count : count;
            g_localFault = DiskSpaceFault(missing, AbsolutePath(L""));
          }
          break;
        }
        streamed.Update(downloadChunk, count);
      } else {
        m_download.finished = true;
      }
      std::lock_guard guard(m_lock);
      m_currentSize = static_cast<std::int64_t>(m_download.contentLength);
      m_currentReceived = m_download.bytesReceived;
      m_bytesDone += count;
    }
    if (outcome == Outcome::Aborted || outcome == Outcome::LocalFailure) {
      m_download.AbandonDownload();
    } else if (m_download.finished) {
      // Only the listed bytes may replace a file: an error page, a portal or a cut body goes.
      const std::string received = streamed.Finish();
      if (!EqualsIgnoringAsciiCase(std::string_view(received), std::string_view(ToNarrow(digest)))) {
        m_download.AbandonDownload();
        outcome = Outcome::NotTheListedBytes;
      } else {
        if (m_download.FinishDownload()) {
          m_digests.Remember(target, received);
        } else {
          moveFailed = true;
          DeleteFileOnce(names::kTempFile);  // nothing of ours stays behind
        }
        outcome = Outcome::Completed;
      }
    }
  } else if (WasCancelled()) {
    outcome = Outcome::Aborted;  // while connecting, sending or waiting for the headers
  } else if (LastReplyStatus() >= 400 && LastReplyStatus() <= 499) {
    // The server has no such file: the listing and the server disagree, and asking again will
    // not mend that. A 5xx reply is a server that cannot be used now (NotCompleted).
    outcome = Outcome::Refused;
  } else if (LastFileFault().kind != FileFaultKind::None) {
    outcome = Outcome::LocalFailure;  // temp.dat could not be created: the network was fine
  }

  {
    std::lock_guard guard(m_lock);
    ++m_filesDone;
    if (!sized) { m_bytesTotal += m_download.bytesReceived; ++m_filesSized; }  // none announced
    m_currentFile.reset();
    m_currentSize = -1;
    m_currentReceived = -1;
  }
  LogStep("GET " + objectPath + ": " + kOutcomeNames[static_cast<int>(outcome)] + ", " + std::to_string(m_download.bytesReceived) + " of " + std::to_string(m_download.contentLength) + " bytes", timer);
  if (outcome == Outcome::Aborted) g_updateResult = UPDATE_ABORTED;
  if (outcome == Outcome::NotCompleted || outcome == Outcome::NotTheListedBytes) {
    // The server cannot be used now; the installed files are as they were.
    g_updateResult = UPDATE_NO_CONNECTION;
  }
  // A local cause of the failure is told to the player in its own words.
  if (g_localFault.empty() && (outcome == Outcome::LocalFailure || moveFailed)) {
    g_localFault = DescribeFileFault(LastFileFault());
  }
  return outcome == Outcome::Completed;
}

bool UpdateManager::SyncAllFiles() {
  bool verdict = true;
  for (const auto& dir : m_dirs) {
    for (const auto& [name, digest] : dir->files) {
      if (!verdict) return false;
      if (!IsFileOutdated(digest, name)) continue;
      const std::string narrowName = ToNarrow(name);
      // A file of a new folder needs that folder; only folders below the game folder are made.
      ClearFileFault();
      if (!CreateFoldersFor(name)) {
        g_localFault = DescribeFileFault(LastFileFault());
        return false;
      }
      DownloadFile(*dir, narrowName, narrowName, digest);
      verdict = !IsFileOutdated(digest, name);
      if (!verdict) LogStep("still outdated after its download: " + narrowName);
    }
  }
  return verdict;
}

bool UpdateManager::SyncNamedFile(const std::wstring& listedName, const std::wstring& target, bool force) {
  for (const auto& dir : m_dirs) {
    for (auto entry = dir->files.begin(); entry != dir->files.end(); ++entry) {
      if (!EqualsIgnoringAsciiCase(std::wstring_view(entry->first), std::wstring_view(listedName))) continue;
      const std::wstring digest = entry->second;
      bool result = true;
      if (force || IsFileOutdated(digest, listedName)) {
        DownloadFile(*dir, ToNarrow(listedName), ToNarrow(target), digest);
        result = !IsFileOutdated(digest, target);
      }
      dir->files.erase(entry);
      return result;
    }
  }
  return false;
}
