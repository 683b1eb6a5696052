#pragma once
// Bringing the planned files up to date: up to ParallelDownloads() requests at once, each through
// its own download slot. The packed files go first, a run of them to a request
// (engine/pack_source.h), each run formed as it is handed out with the line's latest measure; then
// every other file in listing order, one to a request. A name listed in two folders is fetched by
// one thread after the other, as a single thread would; the first failed file ends the handing
// out, and the files in flight finish.
#include <optional>
#include <string>
#include <vector>

#include "engine/digest_cache.h"
#include "engine/file_fetch.h"
#include "engine/pack_plan.h"
#include "engine/run_plan.h"
#include "transport/server_connection.h"

// Files fetched at once: KESTRUNE_PARALLEL_DOWNLOADS of the environment, else the build's setting
// of the same name (8 unless set); clamped to 1..16, one per download slot.
int ParallelDownloads();

struct FetchStepResult {
  std::optional<int> failure;  // the code of the first file that failed; none when all are in place
  std::wstring localFault;     // its local cause, if any
  bool unverified = false;     // some file's bytes were changed to pass as it
  // The first failed file, when the server sent other bytes than listed for it.
  std::optional<ListedFile> otherBytes;
  // Why the first failed file could not be had from the server, when its requests told; the HTTP
  // status that told it, and that file's name.
  ServerCause cause = ServerCause::None;
  int replyStatus = 0;
  std::string causeFile;
};

// Why the fetch of a file that failed could not use the update server, by what the last request
// of the calling thread (the one that fetched it) met: a file the server does not have, a server
// that is not answering, a network that is down; None when its result tells of another cause.
ServerCause CauseOfFailedFetch(const FetchResult& fetched);
// What a request that could not reach the update server says of it: not answering, or the network
// down; None when the transport could not tell.
ServerCause CauseOfFailureSide(FailureSide side);

// Fetches every file of `plan` that is outdated when its turn comes (a packed file: when the step
// starts), with `context` (whose downloadsOverlap this step sets itself). `digests` tells what is
// outdated.
FetchStepResult FetchPlannedFiles(const FetchContext& context, DigestCache& digests, FetchPlan plan);

// The bytes one pack request asks for at most: the packed bytes still to hand out shared among the
// requests that run at once, within 16 MiB and a least share. The least share is what keeps the
// line full, the bytes it carries in one round trip (`lineBytes`, when measured) shared among
// the requests at once, within 16 KiB and 256 KiB; 256 KiB while the line is not measured. A few
// files spread over the slots rather than queue in one reply: each file that replaces one on the
// disk waits for its bytes to reach the disk before it is moved in place, and the slots wait at
// once.
std::uint64_t PackRequestBytes(std::uint64_t bytesLeft, int parallel, std::optional<std::uint64_t> lineBytes);
