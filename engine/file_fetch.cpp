#include "engine/file_fetch.h"

#include <chrono>
#include <string_view>

#include "common/files.h"
#include "common/names.h"
#include "common/text.h"
#include "data/md5.h"
#include "engine/local_fault.h"
#include "engine/name_rules.h"
#include "protocol/query_encoding.h"

namespace {

using namespace std::chrono_literals;

// A cut transfer is tried again after these pauses, then the file fails.
constexpr std::chrono::milliseconds kRetryPauses[] = {1000ms, 2000ms, 4000ms};
// A partial file's record is refreshed after this many more bytes, so a kill loses little.
constexpr std::uint64_t kRecordEvery = 8u << 20;

// The listed size and SHA-256 of `name` in `dir`, when its line carried them.
const ExtendedFileFields* ExtendedFieldsOf(const UpdateManager::DirInfo& dir, const std::string& name) {
  const auto found = dir.extended.find(name);
  return found == dir.extended.end() ? nullptr : &found->second;
}

constexpr const char* kOutcomeNames[] = {"not completed", "completed", "aborted", "local failure",
                                         "not the listed bytes", "not on the server", "cut"};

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

}  // namespace

UpdateManager::FileFetch::Digests::Digests(bool sha256, bool md5OnOwnThread)
    : withSha256(sha256), md5OnOwnThread(md5OnOwnThread) {
  Restart();
}

void UpdateManager::FileFetch::Digests::Restart() {
  md5 = withSha256 ? nullptr : std::make_unique<StreamDigest>(md5OnOwnThread);
  sha = withSha256 ? std::make_unique<Sha256>() : nullptr;
}

void UpdateManager::FileFetch::Digests::Update(const char* data, std::size_t size) {
  if (md5) md5->Update(data, size);
  if (sha) sha->Update(data, size);
}

int UpdateManager::FetchFile(const DirInfo& dir, const std::string& name, const std::string& target,
                             const Md5Value& digest) {
  std::optional<PartialRecord> kept;
  const int slot = AcquireSlot(name, digest.Text(), kept);
  if (slot < 0) return UPDATE_FAILED;
  FileFetch fetch(*this, slot, dir, name, target, digest);
  return fetch.Run(kept);
}

UpdateManager::FileFetch::FileFetch(UpdateManager& manager, int slot, const DirInfo& dir, const std::string& name,
                                    const std::string& target, const Md5Value& digest)
    : m_manager(manager),
      m_dir(dir),
      m_name(name),
      m_target(target),
      m_digest(digest),
      m_md5(digest.Text()),
      m_slot(slot),
      m_extended(ExtendedFieldsOf(dir, name)),
      m_download(names::TempFileName(slot)),
      m_digests(manager.m_verifySha256 && m_extended, !manager.m_downloadsOverlap),
      m_chunk(kDownloadChunkSize) {
  if (m_extended) m_listedSize = m_extended->size;
}

UpdateManager::FileFetch::~FileFetch() { m_manager.ReleaseSlot(m_slot); }

int UpdateManager::FileFetch::Run(const std::optional<PartialRecord>& kept) {
  {
    std::lock_guard guard(m_manager.m_lock);
    m_manager.m_currentSlot = m_slot;
    m_manager.m_currentFile = m_name;
    m_manager.m_currentSize = ListedSizeOrUnknown();
    m_manager.m_currentReceived = -1;
  }
  // Counted once per file, whichever of the listing, a reply or the end of the file knew it first.
  m_sized = m_listedSize && m_manager.CountFileSize(m_name, static_cast<std::int64_t>(*m_listedSize));
  m_objectPath = FileRequestTarget(m_manager.m_gameName, names::kPlatform, m_dir.name, m_name);
  ClearFileFault();

  if (kept) ResumeKeptPartial(*kept);
  if (m_objectPath.size() > kMaxRequestTarget) {
    // The server cannot be asked for this name: a fault of the listing, not of the network.
    m_outcome = Outcome::LocalFailure;
  }
  while (m_outcome == Outcome::NotCompleted) {
    const Reply reply = Request();
    if (reply == Reply::StartAgain) {
      StartAgain();
      continue;
    }
    if (reply == Reply::Body) ReadBody();
    if (m_outcome == Outcome::Cut) {
      if (RetryAfterCut()) continue;
      break;
    }
    // A request that could not even be made: nothing to try again.
    if (m_outcome != Outcome::NotCompleted || !m_download.finished) break;
    CheckAndMove();
  }
  Settle();
  return Code();
}

void UpdateManager::FileFetch::ResumeKeptPartial(const PartialRecord& kept) {
  const auto feed = [this](const char* data, std::size_t size) { m_digests.Update(data, size); };
  // Only a regular file of ours with at least the recorded bytes; the bytes past them may be
  // half-written and go.
  if ((!m_listedSize || kept.bytes <= *m_listedSize) && m_download.file.Reopen(m_download.tempPath, kept.bytes, feed)) {
    m_position = m_recorded = kept.bytes;
    m_validator = kept.validator;
    m_manager.NoteProgress(m_slot, m_name, static_cast<std::int64_t>(m_position), ListedSizeOrUnknown());
  } else {
    LogStep("partial download of " + m_name + " cannot be used; starting at byte 0");
    StartAgain();
  }
}

UpdateManager::FileFetch::Reply UpdateManager::FileFetch::Request() {
  std::string headers;
  const bool ranged = m_position > 0;
  if (ranged) {
    headers = "Range: bytes=" + std::to_string(m_position) + "-";
    if (!m_validator.empty()) headers += "\r\nIf-Range: " + m_validator;
  }
  internet::SetLastError(internet::Error::None);
  if (!m_download.BeginRequest(m_objectPath, m_target, m_manager.TransferControlOfRun(), headers)) {
    if (m_manager.WasCancelled()) {
      m_outcome = Outcome::Aborted;  // while connecting, sending or waiting for the headers
    } else if (ranged && LastReplyStatus() == 416) {
      LogStep("GET " + m_objectPath + ": the server cannot send the rest (416); starting at byte 0");
      return Reply::StartAgain;
    } else if (LastReplyStatus() >= 400 && LastReplyStatus() <= 499) {
      // The server has no such file: the listing and the server disagree, and asking again will
      // not mend that.
      m_outcome = Outcome::Refused;
    } else if (internet::LastError() != internet::Error::None || LastReplyStatus() != 0) {
      m_outcome = Outcome::Cut;  // no answer, or a 5xx: a server that cannot be used now
    }  // else a request we could not even make: nothing to try again
    return Reply::Settled;
  }

  internet::Request& request = *m_download.request;
  const int status = request.StatusCode();
  if (ranged && status == 206 &&
      ContentRangeMatches(request.HeaderValue("Content-Range"), m_position, m_listedSize, m_download.contentLength)) {
    // The rest of our partial file.
  } else if (ranged && status != 200) {
    // A part we did not ask for: the whole file, in a request of its own.
    LogStep("GET " + m_objectPath + ": the server sent another range (" + std::to_string(status) + "); starting at byte 0");
    return Reply::StartAgain;
  } else {
    if (ranged) LogStep("GET " + m_objectPath + ": the server sent the whole file; starting at byte 0");
    if (ranged || m_download.file.IsOpen()) StartAgain();
    if (!m_download.file.Create(m_download.tempPath)) {
      m_outcome = Outcome::LocalFailure;  // the network was fine
      return Reply::Settled;
    }
  }
  m_validator = request.HeaderValue("ETag").value_or(request.HeaderValue("Last-Modified").value_or(""));
  if (m_download.contentLength > 0) m_announced = static_cast<std::int64_t>(m_position + m_download.contentLength);
  if (m_announced > 0 && !m_sized) m_sized = m_manager.CountFileSize(m_name, m_announced);
  // An announced size that cannot fit is refused before a byte of it is written.
  if (const auto available = FreeSpace(L""); available && m_download.contentLength > *available) {
    m_manager.NoteFailure(UPDATE_FAILED, DiskSpaceFault(m_download.contentLength - *available, AbsolutePath(L"")));
    m_outcome = Outcome::LocalFailure;
    return Reply::Settled;
  }
  return Reply::Body;
}

void UpdateManager::FileFetch::ReadBody() {
  while (m_outcome == Outcome::NotCompleted && !m_download.finished) {
    if (m_manager.IsAbortRequested()) {
      m_outcome = Outcome::Aborted;
      return;
    }
    std::uint32_t count = 0;
    if (!m_download.request->Read(m_chunk.data(), kDownloadChunkSize, count)) {
      m_outcome = m_manager.WasCancelled() ? Outcome::Aborted : Outcome::Cut;
      return;
    }
    if (count == 0) {
      m_download.finished = true;
      // A body that ended before the size the listing gives is a cut one.
      if (m_listedSize && m_position < *m_listedSize) m_outcome = Outcome::Cut;
      return;
    }
    m_download.bytesReceived += count;
    if (!m_download.file.Write(m_chunk.data(), count)) {
      m_outcome = Outcome::LocalFailure;  // disk full or similar
      if (LastFileFault().kind == FileFaultKind::DiskFull && m_announced > 0) {
        const auto whole = static_cast<std::uint64_t>(m_announced);
        const std::uint64_t missing = whole > m_position ? whole - m_position : count;
        m_manager.NoteFailure(UPDATE_FAILED, DiskSpaceFault(missing, AbsolutePath(L"")));
      }
      return;
    }
    m_digests.Update(m_chunk.data(), count);
    m_position += count;
    m_manager.NoteProgress(m_slot, m_name, static_cast<std::int64_t>(m_position), m_announced);
    if (m_position - m_recorded >= kRecordEvery) SaveRecord();
  }
}

bool UpdateManager::FileFetch::RetryAfterCut() {
  m_download.request.reset();
  SaveRecord();
  if (m_attempt < static_cast<int>(std::size(kRetryPauses))) {
    const auto pause = kRetryPauses[m_attempt++];
    LogStep("GET " + m_objectPath + ": cut at " + std::to_string(m_position) + " bytes; trying again in " +
            std::to_string(pause.count() / 1000) + " s");
    m_outcome = m_manager.PauseUnlessAborted(pause) ? Outcome::NotCompleted : Outcome::Aborted;
    m_download.finished = false;
    return m_outcome == Outcome::NotCompleted;
  }
  m_outcome = Outcome::NotCompleted;
  m_keptForNextRun = true;  // the line may come back: the next run asks for the rest
  return false;
}

void UpdateManager::FileFetch::CheckAndMove() {
  // Only the listed bytes may replace a file: an error page, a portal or a cut body goes.
  bool listedBytes;
  if (m_digests.sha) {
    const std::optional<Sha256Digest> sha = m_digests.sha->Finish();
    listedBytes = sha && *sha == m_extended->sha256;
    if (!listedBytes) {
      // Bytes that do match the listed MD5 were changed on their way to pass as the file. The
      // file is ours alone now and goes after this.
      m_download.file.Close();
      const auto md5 = GetFileMd5(ToNarrow(m_download.tempPath));
      m_unverified = md5 && m_digest.Matches(*md5);
    }
  } else {
    listedBytes = m_digest.Matches(m_digests.md5->Finish());
  }
  if (!listedBytes) {
    m_outcome = Outcome::NotTheListedBytes;
    return;
  }
  bool moved;
  {
    std::lock_guard guard(m_manager.m_moveLock);
    moved = m_download.FinishDownload();
  }
  if (moved) {
    m_manager.m_digests.Remember(m_target, m_md5);
  } else {
    m_moveFailed = true;
  }
  RemovePartial(m_slot);  // nothing of ours stays behind
  m_outcome = Outcome::Completed;
}

void UpdateManager::FileFetch::Settle() {
  if (m_outcome == Outcome::Aborted || m_keptForNextRun) {
    // Kept with its record for the next run.
    m_download.request.reset();
    SaveRecord();
    m_download.file.Close();
    if (m_recorded == 0) RemovePartial(m_slot);
  } else if (m_outcome != Outcome::Completed) {
    m_download.AbandonDownload();
    RemovePartial(m_slot);
  }

  if (!m_sized) {
    std::int64_t credited;
    {
      std::lock_guard guard(m_manager.m_lock);
      credited = m_manager.m_slots[m_slot].credited;
    }
    m_manager.CountFileSize(m_name, credited);  // none announced: what came is its size
  }
  {
    std::lock_guard guard(m_manager.m_lock);
    ++m_manager.m_filesDone;
    if (m_unverified) g_updateUnverified = true;
    if (m_manager.m_currentSlot == m_slot) {
      m_manager.m_currentSlot = -1;
      m_manager.m_currentFile.reset();
      m_manager.m_currentSize = -1;
      m_manager.m_currentReceived = -1;
    }
  }
  LogStep("GET " + m_objectPath + ": " + kOutcomeNames[static_cast<int>(m_outcome)] + ", " +
              std::to_string(m_position) + " of " + std::to_string(m_announced < 0 ? 0 : m_announced) + " bytes",
          m_timer);
}

int UpdateManager::FileFetch::Code() {
  std::wstring fault;
  // A local cause of the failure is told to the player in its own words.
  if (m_outcome == Outcome::LocalFailure || m_moveFailed) fault = DescribeFileFault(LastFileFault());
  switch (m_outcome) {
    case Outcome::Completed:
      if (!m_moveFailed) return UPDATE_DONE;
      m_manager.NoteFailure(UPDATE_FAILED, fault);
      return UPDATE_FAILED;
    case Outcome::Aborted:
      m_manager.NoteFailure(UPDATE_ABORTED, {});
      return UPDATE_ABORTED;
    case Outcome::NotCompleted:
    case Outcome::NotTheListedBytes:
    case Outcome::Cut:
      // The server cannot be used now; the installed files are as they were.
      m_manager.NoteFailure(UPDATE_NO_CONNECTION, {});
      return UPDATE_NO_CONNECTION;
    default:
      m_manager.NoteFailure(UPDATE_FAILED, fault);
      return UPDATE_FAILED;
  }
}

void UpdateManager::FileFetch::SaveRecord() {
  if (!m_download.file.IsOpen() || m_position == 0 || !m_download.file.Flush()) return;
  if (SavePartialRecord(m_slot, PartialRecord{m_name, m_md5, m_position, m_validator})) m_recorded = m_position;
}

void UpdateManager::FileFetch::StartAgain() {
  m_download.file.Close();
  RemovePartial(m_slot);
  m_digests.Restart();
  m_position = 0;
  m_recorded = 0;
}
