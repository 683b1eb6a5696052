// Bringing listed files up to date: up to ParallelDownloads() files at once, each through its own
// download slot (temporary file and record); the slots, the progress they report and the order in
// which files are handed out. One file's download is a FileFetch.
#include <algorithm>
#include <cstdlib>
#include <thread>

#include "common/files.h"
#include "common/names.h"
#include "common/text.h"
#include "engine/local_fault.h"
#include "engine/name_rules.h"
#include "engine/update_manager.h"

#ifndef KESTRUNE_PARALLEL_DOWNLOADS
#define KESTRUNE_PARALLEL_DOWNLOADS 8
#endif

namespace {

using namespace std::chrono_literals;

int Clamped(long value) { return static_cast<int>(std::clamp<long>(value, 1, names::kDownloadSlots)); }

}  // namespace

int ParallelDownloads() {
  if (const char* value = std::getenv("KESTRUNE_PARALLEL_DOWNLOADS"); value && *value) {
    char* end = nullptr;
    const long parsed = std::strtol(value, &end, 10);
    if (end && *end == '\0') return Clamped(parsed);
  }
  return Clamped(KESTRUNE_PARALLEL_DOWNLOADS);
}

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

bool UpdateManager::PauseUnlessAborted(std::chrono::milliseconds pause) {
  const auto end = std::chrono::steady_clock::now() + pause;
  while (std::chrono::steady_clock::now() < end) {
    if (IsAbortRequested()) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(100ms, end - std::chrono::steady_clock::now()));
  }
  return !IsAbortRequested();
}

int UpdateManager::AcquireSlot(const std::string& name, const std::string& md5, std::optional<PartialRecord>& kept) {
  std::lock_guard guard(m_lock);
  int free = -1;
  int spare = -1;  // free, but holding another file's partial
  for (int slot = 0; slot < names::kDownloadSlots; ++slot) {
    Slot& entry = m_slots[slot];
    if (entry.busy) continue;
    if (entry.kept && entry.kept->name == name &&
        EqualsIgnoringAsciiCase(std::string_view(entry.kept->md5), std::string_view(md5))) {
      kept = std::move(entry.kept);
      entry.kept.reset();
      free = slot;
      break;
    }
    if (!entry.kept && free < 0) free = slot;
    if (entry.kept && spare < 0) spare = slot;
  }
  if (free < 0 && spare >= 0) {
    // Every free slot holds a partial of a file still to come: one of them gives way.
    m_slots[spare].kept.reset();
    RemovePartial(spare);
    free = spare;
  }
  if (free < 0) return -1;
  m_slots[free].busy = true;
  m_slots[free].credited = 0;
  return free;
}

void UpdateManager::ReleaseSlot(int slot) {
  std::lock_guard guard(m_lock);
  m_slots[slot].busy = false;
}

void UpdateManager::AdoptPartials() {
  for (int slot = 0; slot < names::kDownloadSlots; ++slot) {
    std::optional<PartialRecord> record = LoadPartialRecord(slot);
    bool listed = false;
    if (record) {
      for (const auto& dir : m_dirs) {
        const auto found = dir->files.find(record->name);
        if (found == dir->files.end() || !found->second.Matches(record->md5)) continue;
        // A partial longer than the whole file is not the start of it.
        const auto extended = dir->extended.find(found->first);
        listed = extended == dir->extended.end() || record->bytes <= extended->second.size;
        break;
      }
    }
    if (!listed) {
      if (record) LogStep("partial download removed: " + record->name + " is not listed so any more");
      RemovePartial(slot);
      continue;
    }
    DeleteFileOnce(names::PartRecordFreshName(slot));
    std::lock_guard guard(m_lock);
    m_slots[slot].kept = std::move(record);
  }
}

void UpdateManager::NoteProgress(int slot, const std::string& name, std::int64_t position, std::int64_t size) {
  std::lock_guard guard(m_lock);
  Slot& entry = m_slots[slot];
  // A file started again counts only the bytes past what it had reached.
  if (position > entry.credited) {
    m_bytesDone += position - entry.credited;
    entry.credited = position;
  }
  if (m_currentSlot != slot || !m_currentFile || *m_currentFile != name) m_currentFile = name;
  m_currentSlot = slot;
  m_currentSize = size;
  m_currentReceived = position;
}

void UpdateManager::NoteFailure(int code, const std::wstring& localFault) {
  std::lock_guard guard(m_lock);
  if (m_failure) return;
  m_failure = code;
  // A local cause of the failure is told to the player in its own words.
  if (g_localFault.empty()) g_localFault = localFault;
}

bool UpdateManager::DownloadFile(DirInfo& dir, const std::string& name, const std::string& target,
                                 const Md5Value& digest) {
  const int code = FetchFile(dir, name, target, digest);
  if (code == UPDATE_ABORTED || code == UPDATE_NO_CONNECTION) g_updateResult = code;
  return code == UPDATE_DONE;
}

UpdateManager::TargetInFlight::~TargetInFlight() {
  {
    std::lock_guard guard(m_manager.m_lock);
    m_manager.m_targetsInFlight.erase(m_target);
  }
  m_manager.m_targetDone.notify_all();
}

void UpdateManager::SyncFilesFrom(const std::vector<std::pair<const DirInfo*, const std::string*>>& files) {
  for (;;) {
    std::size_t index;
    {
      std::unique_lock guard(m_lock);
      // A failed file ends the handing out; the files in flight finish.
      if (m_failure || m_nextFile >= files.size()) return;
      index = m_nextFile++;
      const std::string& name = *files[index].second;
      // The same name in an earlier folder is still being fetched: its outcome comes first.
      m_targetDone.wait(guard, [&] { return m_targetsInFlight.count(name) == 0; });
      m_targetsInFlight.insert(name);
    }
    const DirInfo& dir = *files[index].first;
    const std::string& name = *files[index].second;
    const TargetInFlight inFlight(*this, name);
    const Md5Value& digest = dir.files.at(name);
    if (!IsFileOutdated(digest, name)) continue;
    // A file of a new folder needs that folder; only folders below the game folder are made.
    ClearFileFault();
    if (!CreateFoldersFor(ToWide(name))) {
      NoteFailure(UPDATE_FAILED, DescribeFileFault(LastFileFault()));
      return;
    }
    const int code = FetchFile(dir, name, name, digest);
    // The file on the disk decides; a failed download has given the run its code already.
    if (IsFileOutdated(digest, name)) {
      LogStep("still outdated after its download: " + name);
      NoteFailure(UPDATE_FAILED, {});
      return;
    }
    if (code != UPDATE_DONE) return;
  }
}

bool UpdateManager::SyncAllFiles() {
  std::vector<std::pair<const DirInfo*, const std::string*>> files;
  for (const auto& dir : m_dirs) {
    for (const auto& entry : dir->files) files.emplace_back(dir.get(), &entry.first);
  }
  {
    std::lock_guard guard(m_lock);
    m_nextFile = 0;
    m_failure.reset();
  }
  const int parallel = ParallelDownloads();
  if (parallel == 1 || files.size() < 2) {
    SyncFilesFrom(files);  // one file after the other on this thread, on one request at a time
  } else {
    ServerConnection& connection = GetServerConnection();
    if (connection.hConnect) connection.hConnect->SetPersistent(true);
    m_downloadsOverlap = true;
    std::vector<std::thread> threads;
    const std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(parallel), files.size());
    for (std::size_t i = 1; i < count; ++i) {
      try {
        threads.emplace_back(&UpdateManager::SyncFilesFrom, this, std::cref(files));
      } catch (...) {
        break;  // fewer threads only means a slower run
      }
    }
    SyncFilesFrom(files);
    for (auto& thread : threads) thread.join();
    m_downloadsOverlap = false;
    if (connection.hConnect) connection.hConnect->SetPersistent(false);
  }
  std::optional<int> failure;
  {
    std::lock_guard guard(m_lock);
    failure = m_failure;
  }
  if (!failure) return true;
  if (*failure == UPDATE_ABORTED || *failure == UPDATE_NO_CONNECTION) g_updateResult = *failure;
  return false;
}

bool UpdateManager::SyncNamedFile(const std::wstring& listedName, const std::wstring& target, bool force) {
  const std::string narrowListed = ToNarrow(listedName);
  const std::string narrowTarget = ToNarrow(target);
  for (const auto& dir : m_dirs) {
    for (auto entry = dir->files.begin(); entry != dir->files.end(); ++entry) {
      if (!EqualsIgnoringAsciiCase(std::string_view(entry->first), std::string_view(narrowListed))) continue;
      const Md5Value digest = entry->second;
      bool result = true;
      if (force || IsFileOutdated(digest, narrowListed)) {
        DownloadFile(*dir, narrowListed, narrowTarget, digest);
        result = !IsFileOutdated(digest, narrowTarget);
      }
      dir->files.erase(entry);
      return result;
    }
  }
  return false;
}
