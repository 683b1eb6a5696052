// Bringing listed files up to date: up to ParallelDownloads() files at once, each through its own
// download slot (temporary file and record), retried when the network cuts it and resumed where
// it stopped when the server can send the rest.
#include <algorithm>
#include <cstdlib>
#include <thread>

#include "common/files.h"
#include "common/names.h"
#include "common/text.h"
#include "data/md5.h"
#include "data/sha256.h"
#include "engine/local_fault.h"
#include "engine/name_rules.h"
#include "engine/stream_digest.h"
#include "engine/update_manager.h"
#include "transport/query_encoding.h"

#ifndef KESTRUNE_PARALLEL_DOWNLOADS
#define KESTRUNE_PARALLEL_DOWNLOADS 8
#endif

namespace {

using namespace std::chrono_literals;

// A cut transfer is tried again after these pauses, then the file fails.
constexpr std::chrono::milliseconds kRetryPauses[] = {1000ms, 2000ms, 4000ms};
// A partial file's record is refreshed after this many more bytes, so a kill loses little.
constexpr std::uint64_t kRecordEvery = 8u << 20;

int Clamped(long value) { return static_cast<int>(std::clamp<long>(value, 1, names::kDownloadSlots)); }

// "bytes FIRST-LAST/SIZE" naming exactly the rest of a file from `first`; `size` is the listed
// size when known, else the one the reply gives (then also matched against its length).
bool ContentRangeMatches(const std::optional<std::string>& header, std::uint64_t first,
                         std::optional<std::uint64_t> size, std::uint64_t contentLength) {
  if (!header) return false;
  std::string_view text(*header);
  constexpr std::string_view kUnit = "bytes ";
  if (text.size() < kUnit.size() || !EqualsIgnoringAsciiCase(text.substr(0, kUnit.size()), kUnit)) return false;
  text.remove_prefix(kUnit.size());
  const std::size_t dash = text.find('-');
  const std::size_t slash = text.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return false;
  const auto from = ParseDecimalU64(text.substr(0, dash));
  const auto to = ParseDecimalU64(text.substr(dash + 1, slash - dash - 1));
  const auto total = ParseDecimalU64(text.substr(slash + 1));
  if (!from || !to || !total || *from != first || *total == 0 || *to != *total - 1) return false;
  if (size && *total != *size) return false;
  return contentLength == 0 || contentLength == *total - first;
}

// The digests of a download's bytes, started again when the download starts again. A download
// checked against a signed SHA-256 computes no MD5 as it streams: the signed listing gives both
// digests of the same bytes, so the bytes of the signed SHA-256 are the bytes of the listed MD5.
struct Digests {
  Digests(bool sha256, bool md5OnOwnThread) : withSha256(sha256), md5OnOwnThread(md5OnOwnThread) { Restart(); }
  void Restart() {
    md5 = withSha256 ? nullptr : std::make_unique<StreamDigest>(md5OnOwnThread);
    sha = withSha256 ? std::make_unique<Sha256>() : nullptr;
  }
  void Update(const char* data, std::size_t size) {
    if (md5) md5->Update(data, size);
    if (sha) sha->Update(data, size);
  }
  bool withSha256;
  bool md5OnOwnThread;
  std::unique_ptr<StreamDigest> md5;
  std::unique_ptr<Sha256> sha;
};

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

int UpdateManager::FetchFile(const DirInfo& dir, const std::string& name, const std::string& target,
                             const Md5Value& digest) {
  const std::string md5 = digest.Text();
  std::optional<PartialRecord> kept;
  const int slot = AcquireSlot(name, md5, kept);
  if (slot < 0) return UPDATE_FAILED;
  struct SlotHolder {
    UpdateManager& manager;
    int slot;
    ~SlotHolder() { manager.ReleaseSlot(slot); }
  } holder{*this, slot};

  std::optional<std::uint64_t> listedSize;
  const ExtendedFileFields* extended = nullptr;
  if (const auto found = dir.extended.find(name); found != dir.extended.end()) {
    extended = &found->second;
    listedSize = extended->size;
  }
  {
    std::lock_guard guard(m_lock);
    m_currentSlot = slot;
    m_currentFile = name;
    m_currentSize = listedSize ? static_cast<std::int64_t>(*listedSize) : -1;
    m_currentReceived = -1;
  }
  // Counted once per file, whichever of the listing, a reply or the end of the file knew it first.
  bool sized = listedSize && CountFileSize(name, static_cast<std::int64_t>(*listedSize));

  const std::string objectPath = FileRequestTarget(m_gameName, names::kPlatform, dir.name, name);

  // NotCompleted and NotTheListedBytes: code 5 (the server cannot be used now); LocalFailure
  // and Refused: code 0. Cut: the network ended the transfer early; it is tried again.
  enum class Outcome { NotCompleted, Completed, Aborted, LocalFailure, NotTheListedBytes, Refused, Cut };
  constexpr const char* kOutcomeNames[] = {"not completed", "completed", "aborted", "local failure",
                                           "not the listed bytes", "not on the server", "cut"};
  Outcome outcome = Outcome::NotCompleted;
  bool moveFailed = false;
  bool unverified = false;
  DownloadManager download(names::TempFileName(slot));
  Digests digests(m_verifySha256 && extended, !m_downloadsOverlap);
  ClearFileFault();
  const RunLogTimer timer;
  std::uint64_t position = 0;  // bytes of the file in the temporary file, all digested
  std::uint64_t recorded = 0;  // bytes the slot's record names
  std::string validator;       // the server's word for the version of the file
  std::int64_t announced = -1;  // the whole file's size as the server gave it
  std::vector<char> chunk(kDownloadChunkSize);

  const auto saveRecord = [&] {
    if (!download.file.IsOpen() || position == 0 || !download.file.Flush()) return;
    if (SavePartialRecord(slot, PartialRecord{name, md5, position, validator})) recorded = position;
  };
  const auto startAgain = [&] {
    download.file.Close();
    RemovePartial(slot);
    digests.Restart();
    position = 0;
    recorded = 0;
  };

  if (kept) {
    const auto feed = [&](const char* data, std::size_t size) { digests.Update(data, size); };
    // Only a regular file of ours with at least the recorded bytes; the bytes past them may be
    // half-written and go.
    if ((!listedSize || kept->bytes <= *listedSize) && download.file.Reopen(download.tempPath, kept->bytes, feed)) {
      position = recorded = kept->bytes;
      validator = kept->validator;
      NoteProgress(slot, name, static_cast<std::int64_t>(position),
                   listedSize ? static_cast<std::int64_t>(*listedSize) : -1);
    } else {
      LogStep("partial download of " + name + " cannot be used; starting at byte 0");
      startAgain();
    }
  }

  if (objectPath.size() > kMaxRequestTarget) {
    // The server cannot be asked for this name: a fault of the listing, not of the network.
    outcome = Outcome::LocalFailure;
  }
  bool keptForNextRun = false;  // cut more often than it is retried
  for (int attempt = 0; outcome == Outcome::NotCompleted;) {
    std::string headers;
    const bool ranged = position > 0;
    if (ranged) {
      headers = "Range: bytes=" + std::to_string(position) + "-";
      if (!validator.empty()) headers += "\r\nIf-Range: " + validator;
    }
    bool reading = false;
    internet::SetLastError(internet::Error::None);
    if (download.BeginRequest(objectPath, target, TransferControlOfRun(), headers)) {
      internet::Request& request = *download.request;
      const int status = request.StatusCode();
      if (ranged && status == 206 &&
          ContentRangeMatches(request.HeaderValue("Content-Range"), position, listedSize, download.contentLength)) {
        reading = true;  // the rest of our partial file
      } else if (ranged && status != 200) {
        // A part we did not ask for: the whole file, in a request of its own.
        LogStep("GET " + objectPath + ": the server sent another range (" + std::to_string(status) + "); starting at byte 0");
        startAgain();
        continue;
      } else {
        if (ranged) LogStep("GET " + objectPath + ": the server sent the whole file; starting at byte 0");
        if (ranged || download.file.IsOpen()) startAgain();
        reading = download.file.Create(download.tempPath);
        if (!reading) outcome = Outcome::LocalFailure;  // the network was fine
      }
      if (reading) {
        validator = request.HeaderValue("ETag").value_or(request.HeaderValue("Last-Modified").value_or(""));
        if (download.contentLength > 0) announced = static_cast<std::int64_t>(position + download.contentLength);
        if (announced > 0 && !sized) sized = CountFileSize(name, announced);
        // An announced size that cannot fit is refused before a byte of it is written.
        if (const auto available = FreeSpace(L""); available && download.contentLength > *available) {
          NoteFailure(UPDATE_FAILED, DiskSpaceFault(download.contentLength - *available, AbsolutePath(L"")));
          outcome = Outcome::LocalFailure;
        }
      }
    } else if (WasCancelled()) {
      outcome = Outcome::Aborted;  // while connecting, sending or waiting for the headers
    } else if (ranged && LastReplyStatus() == 416) {
      LogStep("GET " + objectPath + ": the server cannot send the rest (416); starting at byte 0");
      startAgain();
      continue;
    } else if (LastReplyStatus() >= 400 && LastReplyStatus() <= 499) {
      // The server has no such file: the listing and the server disagree, and asking again will
      // not mend that.
      outcome = Outcome::Refused;
    } else if (internet::LastError() != internet::Error::None || LastReplyStatus() != 0) {
      outcome = Outcome::Cut;  // no answer, or a 5xx: a server that cannot be used now
    }  // else a request we could not even make: nothing to try again

    while (reading && outcome == Outcome::NotCompleted && !download.finished) {
      if (IsAbortRequested()) {
        outcome = Outcome::Aborted;
        break;
      }
      std::uint32_t count = 0;
      if (!download.request->Read(chunk.data(), kDownloadChunkSize, count)) {
        outcome = WasCancelled() ? Outcome::Aborted : Outcome::Cut;
        break;
      }
      if (count == 0) {
        download.finished = true;
        // A body that ended before the size the listing gives is a cut one.
        if (listedSize && position < *listedSize) outcome = Outcome::Cut;
        break;
      }
      download.bytesReceived += count;
      if (!download.file.Write(chunk.data(), count)) {
        outcome = Outcome::LocalFailure;  // disk full or similar
        if (LastFileFault().kind == FileFaultKind::DiskFull && announced > 0) {
          const auto whole = static_cast<std::uint64_t>(announced);
          const std::uint64_t missing = whole > position ? whole - position : count;
          NoteFailure(UPDATE_FAILED, DiskSpaceFault(missing, AbsolutePath(L"")));
        }
        break;
      }
      digests.Update(chunk.data(), count);
      position += count;
      NoteProgress(slot, name, static_cast<std::int64_t>(position), announced);
      if (position - recorded >= kRecordEvery) saveRecord();
    }

    if (outcome == Outcome::Cut) {
      download.request.reset();
      saveRecord();
      if (attempt < static_cast<int>(std::size(kRetryPauses))) {
        const auto pause = kRetryPauses[attempt++];
        LogStep("GET " + objectPath + ": cut at " + std::to_string(position) + " bytes; trying again in " +
                std::to_string(pause.count() / 1000) + " s");
        outcome = PauseUnlessAborted(pause) ? Outcome::NotCompleted : Outcome::Aborted;
        download.finished = false;
        continue;
      }
      outcome = Outcome::NotCompleted;
      keptForNextRun = true;  // the line may come back: the next run asks for the rest
      break;
    }
    if (outcome == Outcome::NotCompleted && download.finished) {
      // Only the listed bytes may replace a file: an error page, a portal or a cut body goes.
      bool listedBytes;
      if (digests.sha) {
        const std::optional<Sha256Digest> sha = digests.sha->Finish();
        listedBytes = sha && *sha == extended->sha256;
        if (!listedBytes) {
          // Bytes that do match the listed MD5 were changed on their way to pass as the file. The
          // file is ours alone now and goes after this.
          download.file.Close();
          const auto md5 = GetFileMd5(ToNarrow(download.tempPath));
          unverified = md5 && digest.Matches(*md5);
        }
      } else {
        listedBytes = digest.Matches(digests.md5->Finish());
      }
      if (!listedBytes) {
        outcome = Outcome::NotTheListedBytes;
      } else {
        bool moved;
        {
          std::lock_guard guard(m_moveLock);
          moved = download.FinishDownload();
        }
        if (moved) {
          m_digests.Remember(target, md5);
        } else {
          moveFailed = true;
        }
        RemovePartial(slot);  // nothing of ours stays behind
        outcome = Outcome::Completed;
      }
    }
  }

  if (outcome == Outcome::Aborted || keptForNextRun) {
    // Kept with its record for the next run.
    download.request.reset();
    saveRecord();
    download.file.Close();
    if (recorded == 0) RemovePartial(slot);
  } else if (outcome != Outcome::Completed) {
    download.AbandonDownload();
    RemovePartial(slot);
  }

  if (!sized) {
    std::int64_t credited;
    {
      std::lock_guard guard(m_lock);
      credited = m_slots[slot].credited;
    }
    CountFileSize(name, credited);  // none announced: what came is its size
  }
  {
    std::lock_guard guard(m_lock);
    ++m_filesDone;
    if (unverified) g_updateUnverified = true;
    if (m_currentSlot == slot) {
      m_currentSlot = -1;
      m_currentFile.reset();
      m_currentSize = -1;
      m_currentReceived = -1;
    }
  }
  LogStep("GET " + objectPath + ": " + kOutcomeNames[static_cast<int>(outcome)] + ", " + std::to_string(position) +
              " of " + std::to_string(announced < 0 ? 0 : announced) + " bytes",
          timer);
  std::wstring fault;
  // A local cause of the failure is told to the player in its own words.
  if (outcome == Outcome::LocalFailure || moveFailed) fault = DescribeFileFault(LastFileFault());
  switch (outcome) {
    case Outcome::Completed:
      if (!moveFailed) return UPDATE_DONE;
      NoteFailure(UPDATE_FAILED, fault);
      return UPDATE_FAILED;
    case Outcome::Aborted:
      NoteFailure(UPDATE_ABORTED, {});
      return UPDATE_ABORTED;
    case Outcome::NotCompleted:
    case Outcome::NotTheListedBytes:
    case Outcome::Cut:
      // The server cannot be used now; the installed files are as they were.
      NoteFailure(UPDATE_NO_CONNECTION, {});
      return UPDATE_NO_CONNECTION;
    default:
      NoteFailure(UPDATE_FAILED, fault);
      return UPDATE_FAILED;
  }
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
    std::string narrowName;
    {
      std::unique_lock guard(m_lock);
      // A failed file ends the handing out; the files in flight finish.
      if (m_failure || m_nextFile >= files.size()) return;
      index = m_nextFile++;
      narrowName = *files[index].second;
      // The same name in an earlier folder is still being fetched: its outcome comes first.
      m_targetDone.wait(guard, [&] { return m_targetsInFlight.count(narrowName) == 0; });
      m_targetsInFlight.insert(narrowName);
    }
    const TargetInFlight inFlight(*this, narrowName);
    const DirInfo& dir = *files[index].first;
    const std::string& name = *files[index].second;
    const Md5Value& digest = dir.files.at(name);
    if (!IsFileOutdated(digest, name)) continue;
    // A file of a new folder needs that folder; only folders below the game folder are made.
    ClearFileFault();
    if (!CreateFoldersFor(ToWide(name))) {
      NoteFailure(UPDATE_FAILED, DescribeFileFault(LastFileFault()));
      return;
    }
    const int code = FetchFile(dir, narrowName, narrowName, digest);
    // The file on the disk decides; a failed download has given the run its code already.
    if (IsFileOutdated(digest, name)) {
      LogStep("still outdated after its download: " + narrowName);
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
