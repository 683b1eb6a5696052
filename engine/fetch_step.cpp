#include "engine/fetch_step.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "common/files.h"
#include "common/names.h"
#include "common/run_log.h"
#include "common/text.h"
#include "engine/local_fault.h"
#include "transport/server_connection.h"

#ifndef KESTRUNE_PARALLEL_DOWNLOADS
#define KESTRUNE_PARALLEL_DOWNLOADS 8
#endif

namespace {

int Clamped(long value) { return static_cast<int>(std::clamp<long>(value, 1, names::kDownloadSlots)); }

// The files of one step and what the download threads share of them.
class FetchQueue {
 public:
  FetchQueue(const FetchContext& context, DigestCache& digests, const std::vector<PlannedFile>& files)
      : m_context(context), m_digests(digests), m_files(files) {}

  // What one download thread does: takes the next file until none is left or a file failed.
  void Work();
  FetchStepResult Result() {
    std::lock_guard guard(m_mutex);
    return m_result;
  }

 private:
  // The first failed file gives the step its code and its local cause; later ones are only logged.
  void NoteFailure(int code, const std::wstring& localFault, std::optional<ListedFile> otherBytes = std::nullopt,
                   ServerCause cause = ServerCause::None, const std::string& file = {});
  void NoteUnverified() {
    std::lock_guard guard(m_mutex);
    m_result.unverified = true;
  }
  void Done(const std::string& name) {
    {
      std::lock_guard guard(m_mutex);
      m_inFlight.erase(name);
    }
    m_targetDone.notify_all();
  }

  const FetchContext& m_context;
  DigestCache& m_digests;
  const std::vector<PlannedFile>& m_files;
  std::mutex m_mutex;  // guards m_next, m_result and m_inFlight
  std::size_t m_next = 0;  // the next file a download thread takes
  FetchStepResult m_result;
  // Targets being fetched now: a name listed in two folders waits for the earlier one.
  std::set<std::string> m_inFlight;
  std::condition_variable m_targetDone;  // signalled when a target leaves m_inFlight
};

void FetchQueue::NoteFailure(int code, const std::wstring& localFault, std::optional<ListedFile> otherBytes,
                             ServerCause cause, const std::string& file) {
  std::lock_guard guard(m_mutex);
  if (m_result.failure) return;
  m_result.failure = code;
  m_result.localFault = localFault;
  m_result.otherBytes = std::move(otherBytes);
  if (cause != ServerCause::None) {
    m_result.cause = cause;
    m_result.replyStatus = LastReplyStatus();
    m_result.causeFile = file;
  }
}

void FetchQueue::Work() {
  for (;;) {
    std::size_t index;
    {
      std::unique_lock guard(m_mutex);
      if (m_result.failure || m_next >= m_files.size()) return;
      index = m_next++;
      const std::string& name = *m_files[index].name;
      // The same name in an earlier folder is still being fetched: its outcome comes first.
      m_targetDone.wait(guard, [&] { return m_inFlight.count(name) == 0; });
      m_inFlight.insert(name);
    }
    const ListedDir& dir = *m_files[index].dir;
    const std::string& name = *m_files[index].name;
    struct Leaving {
      FetchQueue& queue;
      const std::string& name;
      ~Leaving() { queue.Done(name); }
    } leaving{*this, name};
    const Md5Value& digest = dir.files.at(name);
    if (!IsOutdated(m_digests, digest, name)) continue;
    // A file of a new folder needs that folder; only folders below the game folder are made.
    ClearFileFault();
    if (!CreateFoldersFor(ToWide(name))) {
      NoteFailure(UPDATE_FAILED, DescribeFileFault(LastFileFault()));
      return;
    }
    const FetchResult fetched = FetchFile(m_context, FileToFetch{dir.name, name, name, digest, dir.ExtendedOf(name)});
    if (fetched.unverified) NoteUnverified();
    if (fetched.code != UPDATE_DONE) {
      NoteFailure(fetched.code, fetched.localFault,
                  fetched.otherBytes ? std::optional<ListedFile>(ListedFile{name, digest}) : std::nullopt,
                  CauseOfFailedFetch(fetched), name);
    }
    // The file on the disk decides; a failed download has given the step its code already.
    if (IsOutdated(m_digests, digest, name)) {
      LogStep("still outdated after its download: " + name);
      NoteFailure(UPDATE_FAILED, {});
      return;
    }
    if (fetched.code != UPDATE_DONE) return;
  }
}

}  // namespace

ServerCause CauseOfFailedFetch(const FetchResult& fetched) {
  if (fetched.otherBytes || fetched.unverified || !fetched.localFault.empty()) return ServerCause::None;
  if (fetched.code == UPDATE_FAILED && LastReplyStatus() >= 400 && LastReplyStatus() <= 499) {
    return ServerCause::FileNotOnServer;
  }
  if (fetched.code != UPDATE_NO_CONNECTION) return ServerCause::None;
  switch (LastFailureSide()) {
    case FailureSide::Server:
      return ServerCause::NotAnswering;
    case FailureSide::Network:
      return ServerCause::NetworkDown;
    case FailureSide::Unknown:
      break;
  }
  return ServerCause::None;
}

int ParallelDownloads() {
  if (const char* value = std::getenv("KESTRUNE_PARALLEL_DOWNLOADS"); value && *value) {
    char* end = nullptr;
    const long parsed = std::strtol(value, &end, 10);
    if (end && *end == '\0') return Clamped(parsed);
  }
  return Clamped(KESTRUNE_PARALLEL_DOWNLOADS);
}

FetchStepResult FetchPlannedFiles(const FetchContext& context, DigestCache& digests, const std::vector<PlannedFile>& files) {
  const int parallel = ParallelDownloads();
  if (parallel == 1 || files.size() < 2) {
    // One file after the other on this thread, on one request at a time.
    FetchQueue queue(context, digests, files);
    queue.Work();
    return queue.Result();
  }
  FetchContext overlapping = context;
  overlapping.downloadsOverlap = true;
  FetchQueue queue(overlapping, digests, files);
  ServerConnection& connection = GetServerConnection();
  if (connection.hConnect) connection.hConnect->SetPersistent(true);
  std::vector<std::thread> threads;
  const std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(parallel), files.size());
  for (std::size_t i = 1; i < count; ++i) {
    try {
      threads.emplace_back(&FetchQueue::Work, &queue);
    } catch (...) {
      break;  // fewer threads only means a slower run
    }
  }
  queue.Work();
  for (auto& thread : threads) thread.join();
  if (connection.hConnect) connection.hConnect->SetPersistent(false);
  return queue.Result();
}
