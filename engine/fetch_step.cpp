#include "engine/fetch_step.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <span>
#include <thread>

#include "common/files.h"
#include "common/names.h"
#include "common/run_log.h"
#include "common/text.h"
#include "engine/local_fault.h"
#include "engine/pack_source.h"
#include "transport/server_connection.h"

#ifndef KESTRUNE_PARALLEL_DOWNLOADS
#define KESTRUNE_PARALLEL_DOWNLOADS 8
#endif

namespace {

int Clamped(long value) { return static_cast<int>(std::clamp<long>(value, 1, names::kDownloadSlots)); }

// The files of one step and what the download threads share of them.
class FetchQueue {
 public:
  FetchQueue(const FetchContext& context, DigestCache& digests, const FetchPlan& plan, int parallel)
      : m_context(context), m_digests(digests), m_plan(plan), m_parallel(parallel) {
    if (plan.pack && !plan.packed.empty()) m_pack.emplace(context.gameName, *plan.pack, plan.line);
    for (const PackedFile& file : plan.packed) m_packedBytesLeft += file.size;
  }

  // What one download thread does: takes the next run of packed files or the next file until none
  // is left or a file failed.
  void Work();
  FetchStepResult Result() {
    std::lock_guard guard(m_mutex);
    return m_result;
  }

 private:
  void FetchWhole(std::size_t index);
  void FetchPackRun(std::size_t begin, std::size_t end, std::uint64_t gap);
  // After one file's fetch: false when the step has failed.
  bool Settle(const std::string& name, const Md5Value& digest, const FetchResult& fetched);
  // The first failed file gives the step its code and its local cause; later ones are only logged.
  void NoteFailure(int code, const std::wstring& localFault, std::optional<ListedFile> otherBytes = std::nullopt,
                   ServerCause cause = ServerCause::None, const std::string& file = {});
  bool Failed() {
    std::lock_guard guard(m_mutex);
    return m_result.failure.has_value();
  }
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
  const FetchPlan& m_plan;
  const int m_parallel;
  std::optional<PackFetch> m_pack;  // when files come out of the pack
  std::mutex m_mutex;  // guards m_next, m_nextPacked, m_packedBytesLeft, m_result and m_inFlight
  std::size_t m_next = 0;        // the next whole file a download thread takes
  std::size_t m_nextPacked = 0;  // the first packed file not handed out
  std::uint64_t m_packedBytesLeft = 0;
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
    std::size_t end = 0;
    std::uint64_t gap = 0;
    {
      std::unique_lock guard(m_mutex);
      if (m_result.failure) return;
      if (m_pack && m_nextPacked < m_plan.packed.size()) {
        // A run of packed files, formed with what the line is measured at now.
        index = m_nextPacked;
        gap = m_pack->Meter().Gap();
        const std::span<const PackedFile> left(m_plan.packed.data() + index, m_plan.packed.size() - index);
        end = index + FilesOfNextRequest(left, gap, kMaxRangesPerRequest, PackRequestBytes(m_packedBytesLeft, m_parallel, m_pack->Meter().InFlight()));
        for (std::size_t i = index; i < end; ++i) m_packedBytesLeft -= m_plan.packed[i].size;
        m_nextPacked = end;
      } else {
        if (m_next >= m_plan.whole.size()) return;
        index = m_next++;
        const std::string name(m_plan.whole[index].Name());
        // The same name in an earlier folder is still being fetched: its outcome comes first.
        m_targetDone.wait(guard, [&] { return m_inFlight.count(name) == 0; });
        m_inFlight.insert(name);
      }
    }
    if (end > 0) {
      FetchPackRun(index, end, gap);
    } else {
      FetchWhole(index);
    }
  }
}

bool FetchQueue::Settle(const std::string& name, const Md5Value& digest, const FetchResult& fetched) {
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
    return false;
  }
  return fetched.code == UPDATE_DONE;
}

void FetchQueue::FetchWhole(std::size_t index) {
  const PlannedFile& file = m_plan.whole[index];
  const ListedDir& dir = *file.dir;
  const std::string name(file.Name());
  struct Leaving {
    FetchQueue& queue;
    const std::string& name;
    ~Leaving() { queue.Done(name); }
  } leaving{*this, name};
  const Md5Value& digest = file.Digest();
  if (!IsOutdated(m_digests, digest, name)) return;
  // A file of a new folder needs that folder; only folders below the game folder are made.
  ClearFileFault();
  if (!CreateFoldersFor(ToWide(name))) {
    NoteFailure(UPDATE_FAILED, DescribeFileFault(LastFileFault()));
    return;
  }
  const std::optional<ExtendedFileFields> fields = file.Fields();
  Settle(name, digest, FetchFile(m_context, FileToFetch{dir.name, name, name, digest, fields ? &*fields : nullptr}));
}

void FetchQueue::FetchPackRun(std::size_t begin, std::size_t end, std::uint64_t gap) {
  const std::span<const PackedFile> run(m_plan.packed.data() + begin, end - begin);
  const PlannedFile& head = run.front().file;
  // The slot that holds a partial file of the run's first file, if any, picks it up.
  std::optional<DownloadSlots::Lease> lease = m_context.slots.Acquire(std::string(head.Name()), head.Digest().Text());
  if (!lease) {
    NoteFailure(UPDATE_FAILED, {});
    return;
  }
  const SlotHold hold(m_context.slots, lease->slot);
  PackReply reply(*m_pack, run, m_context.board, gap);
  for (std::size_t i = 0; i < run.size(); ++i) {
    if (Failed()) return;
    const PlannedFile& file = run[i].file;
    const ListedDir& dir = *file.dir;
    const std::string name(file.Name());
    const Md5Value& digest = file.Digest();
    ClearFileFault();
    if (!CreateFoldersFor(ToWide(name))) {
      NoteFailure(UPDATE_FAILED, DescribeFileFault(LastFileFault()));
      return;
    }
    PackFileSource source(reply, i, dir.name, name);
    const std::optional<ExtendedFileFields> fields = file.Fields();
    const FetchResult fetched =
        FetchFileInSlot(m_context, FileToFetch{dir.name, name, name, digest, fields ? &*fields : nullptr}, source, *lease, true);
    if (!Settle(name, digest, fetched)) return;
  }
  reply.Close();
}

}  // namespace

ServerCause CauseOfFailedFetch(const FetchResult& fetched) {
  if (fetched.otherBytes || fetched.unverified || !fetched.localFault.empty()) return ServerCause::None;
  if (fetched.code == UPDATE_FAILED && LastReplyStatus() >= 400 && LastReplyStatus() <= 499) {
    return ServerCause::FileNotOnServer;
  }
  if (fetched.code != UPDATE_NO_CONNECTION) return ServerCause::None;
  return CauseOfFailureSide(LastFailureSide());
}

ServerCause CauseOfFailureSide(FailureSide side) {
  switch (side) {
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

std::uint64_t PackRequestBytes(std::uint64_t bytesLeft, int parallel, std::optional<std::uint64_t> lineBytes) {
  constexpr std::uint64_t kLeastShare = 16 * 1024;
  constexpr std::uint64_t kUnmeasuredShare = 256 * 1024;
  constexpr std::uint64_t kMost = 16 * 1024 * 1024;
  const auto requests = static_cast<std::uint64_t>(std::max(parallel, 1));
  const std::uint64_t least =
      lineBytes ? std::clamp<std::uint64_t>(*lineBytes / requests, kLeastShare, kUnmeasuredShare) : kUnmeasuredShare;
  return std::clamp<std::uint64_t>(bytesLeft / requests, least, kMost);
}

FetchStepResult FetchPlannedFiles(const FetchContext& context, DigestCache& digests, FetchPlan plan) {
  // Ranges are formed ahead of a file's turn, so the packed files are judged now: a current one
  // (the settings, say, which the listing keeps whatever their state) costs no bytes.
  std::erase_if(plan.packed, [&digests](const PackedFile& packed) {
    return !IsOutdated(digests, packed.file.Digest(), std::string(packed.file.Name()));
  });
  const int parallel = ParallelDownloads();
  const std::size_t files = plan.whole.size() + plan.packed.size();
  DeltaShare deltas;
  FetchContext withDeltas = context;
  withDeltas.deltas = &deltas;
  if (parallel == 1 || files < 2) {
    // One request after the other on this thread.
    FetchQueue queue(withDeltas, digests, plan, 1);
    queue.Work();
    return queue.Result();
  }
  FetchContext overlapping = withDeltas;
  overlapping.downloadsOverlap = true;
  FetchQueue queue(overlapping, digests, plan, parallel);
  ServerConnection& connection = GetServerConnection();
  if (connection.hConnect) connection.hConnect->SetPersistent(true);
  std::vector<std::thread> threads;
  const std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(parallel), files);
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
