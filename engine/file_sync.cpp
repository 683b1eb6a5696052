// Bringing listed files up to date: one download at a time through temp.dat.
#include "common/names.h"
#include "common/text.h"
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

bool UpdateManager::DownloadFile(DirInfo& dir, const std::string& name, const std::string& target) {
  {
    std::lock_guard guard(m_lock);
    m_currentSize = -1;
    m_currentReceived = -1;
    m_currentFile = name;
  }

  const std::string objectPath = FileRequestTarget(m_gameName, names::kPlatform, dir.name, name);

  enum class Outcome { NotCompleted, Completed, Aborted, LocalFailure };
  Outcome outcome = Outcome::NotCompleted;
  StreamDigest streamed;

  if (objectPath.size() > kMaxRequestTarget) {
    // The server cannot be asked for this name: a fault of the listing, not of the network.
    outcome = Outcome::LocalFailure;
  } else if (m_download.BeginDownload(objectPath, target)) {
    ServerConnection& connection = GetServerConnection();
    const internet::CancelProbe cancel = [this] { return IsAbortRequested(); };
    while (!m_download.finished) {
      if (IsAbortRequested()) {
        outcome = Outcome::Aborted;
        break;
      }
      std::uint32_t count = 0;
      if (!connection.hRequest ||
          !connection.hRequest->Read(downloadChunk, kDownloadChunkSize, count, cancel)) {
        if (internet::LastError() == internet::Error::Cancelled) {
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
          break;
        }
        streamed.Update(downloadChunk, count);
      } else {
        m_download.finished = true;
      }
      std::lock_guard guard(m_lock);
      m_currentSize = static_cast<std::int64_t>(m_download.contentLength);
      m_currentReceived = m_download.bytesReceived;
    }
    if (outcome == Outcome::Aborted || outcome == Outcome::LocalFailure) {
      m_download.AbandonDownload();
    } else if (m_download.finished) {
      if (m_download.FinishDownload()) m_digests.Remember(target, streamed.Finish());
      outcome = Outcome::Completed;
    }
  }

  {
    std::lock_guard guard(m_lock);
    ++m_filesDone;
    m_currentFile.reset();
    m_currentSize = -1;
    m_currentReceived = -1;
  }
  if (outcome == Outcome::Aborted) g_updateResult = UPDATE_ABORTED;
  if (outcome == Outcome::NotCompleted) g_updateResult = UPDATE_NO_CONNECTION;
  return outcome == Outcome::Completed;
}

bool UpdateManager::SyncAllFiles() {
  bool verdict = true;
  for (const auto& dir : m_dirs) {
    for (const auto& [name, digest] : dir->files) {
      if (!verdict) return false;
      if (!IsFileOutdated(digest, name)) continue;
      const std::string narrowName = ToNarrow(name);
      DownloadFile(*dir, narrowName, narrowName);
      verdict = !IsFileOutdated(digest, name);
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
        DownloadFile(*dir, ToNarrow(listedName), ToNarrow(target));
        result = !IsFileOutdated(digest, target);
      }
      dir->files.erase(entry);
      return result;
    }
  }
  return false;
}
