#include "engine/whole_file_source.h"

#include <chrono>
#include <string_view>

#include "common/files.h"
#include "common/names.h"
#include "common/run_log.h"
#include "common/text.h"
#include "engine/content_range.h"
#include "engine/local_fault.h"
#include "common/ascii_case.h"
#include "protocol/extended_listing.h"
#include "protocol/query_encoding.h"

WholeFileSource::WholeFileSource(const std::string& gameName, const std::string& dirName, const std::string& name,
                                 std::optional<std::uint64_t> listedSize, ProgressBoard& board)
    : m_board(board),
      m_name(name),
      m_listedSize(listedSize),
      m_objectPath(FileRequestTarget(gameName, names::kPlatform, dirName, name)),
      m_chunk(kDownloadChunkSize) {}

SourceResult WholeFileSource::Fill(FileDestination& destination) {
  if (m_objectPath.size() > kMaxRequestTarget) {
    // The server cannot be asked for this name: a fault of the listing, not of the network.
    m_state = State::LocalFailure;
    return Result();
  }
  DownloadManager& download = destination.Download();
  while (m_state == State::Going) {
    const Reply reply = Request(destination);
    if (reply == Reply::StartAgain) {
      destination.StartAgain();
      continue;
    }
    if (reply == Reply::Body) ReadBody(destination);
    if (m_state == State::Cut) {
      if (RetryAfterCut(destination)) continue;
      break;
    }
    // A request that could not even be made: nothing to try again.
    if (m_state != State::Going || !download.finished) break;
    SourceResult delivered;
    delivered.outcome = SourceOutcome::Delivered;
    return delivered;
  }
  return Result();
}

SourceResult WholeFileSource::Result() const {
  SourceResult result;
  result.keepForLater = m_keepForLater;
  result.localFault = m_localFault;
  switch (m_state) {
    case State::Aborted:
      result.outcome = SourceOutcome::Aborted;
      break;
    case State::LocalFailure:
      result.outcome = SourceOutcome::LocalFailure;
      break;
    case State::Refused:
      result.outcome = SourceOutcome::Refused;
      break;
    case State::Going:
    case State::Cut:
      result.outcome = SourceOutcome::NotCompleted;
      break;
  }
  return result;
}

WholeFileSource::Reply WholeFileSource::Request(FileDestination& destination) {
  DownloadManager& download = destination.Download();
  const std::uint64_t position = destination.Position();
  std::string headers;
  const bool ranged = position > 0;
  if (ranged) {
    headers = "Range: bytes=" + std::to_string(position) + "-";
    if (!destination.Validator().empty()) headers += "\r\nIf-Range: " + destination.Validator();
  }
  internet::SetLastError(internet::Error::None);
  if (!download.BeginRequest(m_objectPath, destination.Target(), TransferControlOf(m_board), headers)) {
    if (WasCancelled(m_board)) {
      m_state = State::Aborted;  // while connecting, sending or waiting for the headers
    } else if (ranged && LastReplyStatus() == 416) {
      LogStep("GET " + m_objectPath + ": the server cannot send the rest (416); starting at byte 0");
      return Reply::StartAgain;
    } else if (LastReplyStatus() >= 400 && LastReplyStatus() <= 499) {
      // The server has no such file: the listing and the server disagree, and asking again will
      // not mend that.
      m_state = State::Refused;
    } else if (internet::LastError() != internet::Error::None || LastReplyStatus() != 0) {
      m_state = State::Cut;  // no answer, or a 5xx: a server that cannot be used now
    }  // else a request we could not even make: nothing to try again
    return Reply::Settled;
  }

  internet::Request& request = *download.request;
  const int status = request.StatusCode();
  if (ranged && status == 206 &&
      ContentRangeMatches(request.HeaderValue("Content-Range"), position, m_listedSize, download.contentLength)) {
    // The rest of our partial file.
  } else if (ranged && status != 200) {
    // A part we did not ask for: the whole file, in a request of its own.
    LogStep("GET " + m_objectPath + ": the server sent another range (" + std::to_string(status) + "); starting at byte 0");
    return Reply::StartAgain;
  } else {
    if (ranged) LogStep("GET " + m_objectPath + ": the server sent the whole file; starting at byte 0");
    if (ranged || destination.IsOpen()) destination.StartAgain();
    if (!destination.Create()) {
      m_state = State::LocalFailure;  // the network was fine
      return Reply::Settled;
    }
  }
  destination.SetValidator(request.HeaderValue("ETag").value_or(request.HeaderValue("Last-Modified").value_or("")));
  if (download.contentLength > 0) m_announced = static_cast<std::int64_t>(destination.Position() + download.contentLength);
  // Counted once per file, whichever of the listing, a reply or the end of the file knew it first.
  if (m_announced > 0) m_board.CountFileSize(m_name, m_announced);
  // An announced size that cannot fit is refused before a byte of it is written.
  if (const auto available = FreeSpace(L""); available && download.contentLength > *available) {
    m_localFault = DiskSpaceFault(download.contentLength - *available, AbsolutePath(L""));
    m_state = State::LocalFailure;
    return Reply::Settled;
  }
  return Reply::Body;
}

void WholeFileSource::ReadBody(FileDestination& destination) {
  DownloadManager& download = destination.Download();
  while (m_state == State::Going && !download.finished) {
    if (m_board.AbortRequested()) {
      m_state = State::Aborted;
      return;
    }
    std::uint32_t count = 0;
    if (!download.request->Read(m_chunk.data(), kDownloadChunkSize, count)) {
      m_state = WasCancelled(m_board) ? State::Aborted : State::Cut;
      return;
    }
    if (count == 0) {
      download.finished = true;
      // A body that ended before the size the listing gives is a cut one.
      if (m_listedSize && destination.Position() < *m_listedSize) m_state = State::Cut;
      return;
    }
    download.bytesReceived += count;
    if (!destination.Append(m_chunk.data(), count)) {
      m_state = State::LocalFailure;  // disk full or similar
      if (LastFileFault().kind == FileFaultKind::DiskFull && m_announced > 0) {
        const auto whole = static_cast<std::uint64_t>(m_announced);
        const std::uint64_t missing = whole > destination.Position() ? whole - destination.Position() : count;
        m_localFault = DiskSpaceFault(missing, AbsolutePath(L""));
      }
      return;
    }
    m_board.FileProgress(destination.Slot(), m_name, static_cast<std::int64_t>(destination.Position()), m_announced);
  }
}

bool WholeFileSource::RetryAfterCut(FileDestination& destination) {
  DownloadManager& download = destination.Download();
  download.request.reset();
  destination.SaveRecord();
  if (m_attempt < static_cast<int>(std::size(kCutRetryPauses))) {
    const auto pause = kCutRetryPauses[m_attempt++];
    LogStep("GET " + m_objectPath + ": cut at " + std::to_string(destination.Position()) + " bytes; trying again in " +
            std::to_string(pause.count() / 1000) + " s");
    m_state = PauseUnlessAborted(m_board, pause) ? State::Going : State::Aborted;
    download.finished = false;
    return m_state == State::Going;
  }
  m_state = State::Going;
  m_keepForLater = true;  // the line may come back: the next run asks for the rest
  return false;
}
