/*
 * Opens one process-wide session to the update server and sends requests over its connection.
 * Script requests either stream their body to a handler or collect it into a caller's buffer.
 * Download requests are read by a DownloadManager into a temporary file, which is then moved onto
 * its target. GetServerConnection creates the session on first use and registers the exit
 * clean-up, and ConnectToServer must succeed before any request, since every request function
 * fails at once without hConnect. Each thread keeps its own last reply status, which
 * LastReplyStatus and LastFailureSide read along with internet::LastError.
 */
#include "transport/server_connection.h"

#include <array>
#include <cstdlib>
#include <cstring>

#include "common/names.h"
#include "common/run_log.h"
#include "common/text.h"
#include "transport/server_address.h"

namespace {

// Indexed by RequestVerb (Get is 0, Post is 1); the verb checks before each OpenRequest keep the
// index inside this array.
constexpr const char* kVerbs[] = {"GET", "POST"};
constexpr const char* kScriptAccept = "text/*";
constexpr const char* kDownloadAccept = "*/*";

// Limits of the texts a request carries; longer ones are refused before anything is sent.
constexpr std::size_t kMaxScriptQuery = 2031;
constexpr std::size_t kMaxObjectPath = 2047;
// Target names must be 1 to 259 characters; BeginRequest checks this before anything is sent.
constexpr std::size_t kMaxTargetName = 259;

// Maps the last internet error to a status. A time-out is TimedOut wherever it happens, and a
// resolve, route or refusal error is CannotConnect only when the caller allows it, otherwise
// Failed.
TransportStatus StatusOfLastError(bool mayBeCannotConnect) {
  switch (internet::LastError()) {
    case internet::Error::TimedOut:
      return TimedOut;
    case internet::Error::CannotConnect:
    case internet::Error::NameNotResolved:
    case internet::Error::NoRoute:
    case internet::Error::Refused:
      return mayBeCannotConnect ? CannotConnect : Failed;
    default:
      return Failed;
  }
}

// Kept per thread, so download threads each see their own last reply; 0 means no reply since the
// thread's last request began.
thread_local int t_lastReplyStatus = 0;

// True when the request's reply may be taken as the answer; records its status either way, and
// logs one that is not.
bool AcceptReplyStatus(internet::Request& request, const std::string& objectPath) {
  // Recorded on success too, so LastReplyStatus always reflects this reply and LastFailureSide can
  // see a 5xx.
  t_lastReplyStatus = request.StatusCode();
  if (t_lastReplyStatus >= 200 && t_lastReplyStatus <= 299) return true;
  LogStep("HTTP " + std::to_string(t_lastReplyStatus) + " for " + objectPath);
  // Makes internet::LastError read Other rather than whatever an earlier call left.
  internet::SetLastError(internet::Error::Other);
  return false;
}

// Registered once by GetServerConnection; it closes the connection before the session it was made
// from.
void CleanUpAtExit() {
  ServerConnection& connection = GetServerConnection();
  DisconnectFromServer(connection);
  connection.hInternet.reset();
}

}  // namespace

int LastReplyStatus() { return t_lastReplyStatus; }

FailureSide LastFailureSide() {
  if (t_lastReplyStatus >= 500 && t_lastReplyStatus <= 599) return FailureSide::Server;
  switch (internet::LastError()) {
    case internet::Error::Refused:
    case internet::Error::Reset:
      return FailureSide::Server;
    case internet::Error::NameNotResolved:
    case internet::Error::NoRoute:
      return FailureSide::Network;
    default:
      return FailureSide::Unknown;
  }
}

ServerConnection& GetServerConnection() {
  // Never destroyed: the exit-time clean-up closes what must be closed.
  static ServerConnection* const record = [] {
    // Heap-allocated and never deleted, so no static destructor runs on it. The session is opened
    // on the first call from any thread, and local static initialization is thread-safe.
    auto* created = new ServerConnection();
    created->hInternet = internet::OpenSession(ToWide(kUserAgent));
    std::atexit(CleanUpAtExit);
    return created;
  }();
  return *record;
}

TransportStatus ConnectToServer(ServerConnection& connection, std::uint16_t port, std::uint32_t context) {
  // Any earlier connection is dropped first, so each call connects afresh to the address in force
  // now.
  DisconnectFromServer(connection);
  if (connection.hInternet && !connection.hConnect) {
    // The address is read at every connect. A port given in it replaces the caller's, so host:8080
    // connects to 8080 whatever port was passed.
    const ServerAddress address = GetUpdateServerAddress();
    // An empty host cannot connect; setting Other makes the status below Failed instead of a code
    // left from an earlier call.
    if (address.host.empty()) {
      internet::SetLastError(internet::Error::Other);
    } else {
      connection.hConnect =
          connection.hInternet->Connect(address.host, address.port.value_or(port), address.secure, context);
    }
  }
  if (connection.hConnect) return Success;
  // With mayBeCannotConnect false, a failed connect here reports TimedOut or Failed, never
  // CannotConnect.
  return StatusOfLastError(false);
}

TransportStatus DisconnectFromServer(ServerConnection& connection) {
  // Closing our handle cannot fail: the platform object goes once no request uses it.
  connection.hConnect.reset();
  return Success;
}

bool SendHttpRequest(internet::Request& request, const char* body) {
  // A body goes out with the urlencoded form header; without one, neither extra headers nor a body
  // are sent.
  if (body) return request.Send(kFormHeader, std::string_view(body));
  return request.Send({}, {});
}

TransportStatus StreamUpdateScript(ServerConnection& connection, RequestVerb verb, const char* query,
                                   std::uint32_t context, const ReplyChunkHandler& onChunk,
                                   std::int64_t& received, const internet::TransferControl& control) {
  // Outputs are reset before any check, so a refused call leaves no count or status from an
  // earlier one.
  received = 0;
  t_lastReplyStatus = 0;
  if (!connection.hConnect || !onChunk) return Failed;
  if (verb != Get && verb != Post) return Failed;
  // The query is measured before it joins the path, so a 2032-character query is refused with
  // nothing sent.
  if (query && std::strlen(query) > kMaxScriptQuery) return Failed;

  std::string objectPath = kScriptPath;
  // Only GET carries the query in the path, as "?query" after the script path.
  if (verb == Get && query) {
    objectPath += '?';
    objectPath += query;
  }
  std::unique_ptr<internet::Request> request =
      connection.hConnect->OpenRequest(kVerbs[verb], objectPath, kScriptAccept, context, control);
  if (!request) return StatusOfLastError(false);
  // A failed send is the only point here that may report CannotConnect.
  if (!SendHttpRequest(*request, query)) return StatusOfLastError(true);
  if (!AcceptReplyStatus(*request, objectPath)) return Failed;

  // Holds at most one read of kScriptChunkSize bytes, so the body is never held whole.
  std::array<char, kScriptChunkSize> chunk;
  for (;;) {
    std::uint32_t count = 0;
    if (!request->Read(chunk.data(), kScriptChunkSize, count)) {
      // A reply cut short is a failure, never a complete (shorter) reply.
      return StatusOfLastError(false);
    }
    // A read of zero bytes marks the end of the body.
    if (count == 0) return Success;
    // Counted before the handler runs, so a refused piece is still included in received.
    received += count;
    if (!onChunk(std::string_view(chunk.data(), count))) {
      internet::SetLastError(internet::Error::Other);
      return Failed;
    }
  }
}

TransportStatus RequestUpdateScript(ServerConnection& connection, RequestVerb verb, const char* query,
                                    char* buffer, std::int32_t capacity, std::uint32_t context,
                                    std::int32_t& received, const internet::TransferControl& control) {
  received = 0;
  t_lastReplyStatus = 0;
  // A null buffer or a capacity of 0 or less fails with no request sent.
  if (!buffer || capacity <= 0) return Failed;
  std::int64_t streamed = 0;
  // Copies what fits into the remaining room. With capacity 100, received 90 and a 25-byte piece,
  // room is 10: 10 bytes are copied, received becomes 100, and false ends the stream with Failed.
  const auto collect = [&](std::string_view piece) {
    const std::int64_t room = static_cast<std::int64_t>(capacity) - received;
    // A reply longer than the caller's buffer delivers what fits and fails.
    const std::size_t taken = static_cast<std::int64_t>(piece.size()) > room ? static_cast<std::size_t>(room) : piece.size();
    std::memcpy(buffer + received, piece.data(), taken);
    received += static_cast<std::int32_t>(taken);
    return taken == piece.size();
  };
  // The status, reply code and cancellation come from StreamUpdateScript; received counts only the
  // bytes copied into buffer.
  return StreamUpdateScript(connection, verb, query, context, collect, streamed, control);
}

TransportStatus OpenDownloadRequest(ServerConnection& connection, RequestVerb verb,
                                    const std::string& objectPath, std::uint64_t& contentLength,
                                    std::uint32_t context, std::unique_ptr<internet::Request>& request,
                                    const internet::TransferControl& control, std::string_view headers) {
  // Outputs are cleared first, so every failure leaves request empty and contentLength 0.
  contentLength = 0;
  t_lastReplyStatus = 0;
  request.reset();
  if (!connection.hConnect) return Failed;
  if (verb != Get && verb != Post) return Failed;
  if (objectPath.size() > kMaxObjectPath) return Failed;

  std::unique_ptr<internet::Request> opened =
      connection.hConnect->OpenRequest(kVerbs[verb], objectPath, kDownloadAccept, context, control);
  if (!opened) return StatusOfLastError(false);
  // Sent with the caller's header lines and no body, whatever the verb.
  if (!opened->Send(headers, {})) return StatusOfLastError(true);
  if (!AcceptReplyStatus(*opened, objectPath)) return Failed;
  std::uint64_t length = 0;
  // A reply that announces no length leaves contentLength at 0.
  if (opened->QueryContentLength(length)) contentLength = length;
  // Handed to the caller only after a 2xx status.
  request = std::move(opened);
  return Success;
}

bool DownloadManager::BeginRequest(const std::string& objectPath, const std::string& targetName,
                                   const internet::TransferControl& control, std::string_view headers) {
  // Clears the previous download's fields first, so a refused start leaves no stale request or
  // counts.
  request.reset();
  finished = false;
  contentLength = 0;
  bytesReceived = 0;
  if (targetName.empty() || targetName.size() > kMaxTargetName) return false;
  // Always a GET on the process-wide connection, which must already be connected.
  if (OpenDownloadRequest(GetServerConnection(), Get, objectPath, contentLength, REQUEST_CONTEXT, request, control,
                          headers) != Success) {
    return false;
  }
  // Stored only on success; FinishDownload moves the file onto this name.
  m_targetName = targetName;
  return true;
}

bool DownloadManager::BeginDownload(const std::string& objectPath, const std::string& targetName,
                                    const internet::TransferControl& control) {
  if (!BeginRequest(objectPath, targetName, control, {})) return false;
  // Created only after a 2xx reply. If creation fails, the open request is dropped and the target
  // forgotten.
  if (!file.Create(tempPath)) {
    request.reset();
    m_targetName.clear();
    return false;
  }
  return true;
}

bool PutFileInPlace(OutputFile& file, const std::wstring& tempPath, const std::string& target) {
  // A file that replaces a good one must be on the disk before the move, or a power cut could
  // leave neither. A new file needs no such care: the next run finds and fetches a damaged one.
  const bool replacesGoodFile = !target.empty() && FileExists(ToWide(target));
  // Only a replaced file is synced; the result is checked after Close, so the file is closed
  // either way.
  const bool synced = !replacesGoodFile || file.Sync();
  if (!file.Close() || !synced) {
    // Not all bytes reached the disk (disk full): the download failed and the target stays.
    DeleteFileOnce(tempPath);
    return false;
  }
  // With an empty target there is nothing to move onto, so the written temporary file stays and
  // the result is false.
  if (target.empty()) return false;
  // On failure the temporary file stays and the old target is untouched.
  return ReplaceFileAtomically(tempPath, ToWide(target));
}

bool DownloadManager::FinishDownload() {
  request.reset();
  // Moved out so the target is forgotten however PutFileInPlace ends; the clear makes the
  // moved-from string empty for certain.
  const std::string target = std::move(m_targetName);
  m_targetName.clear();
  return PutFileInPlace(file, tempPath, target);
}

void DownloadManager::AbandonDownload() {
  request.reset();
  // The close result is ignored here, since the file is deleted next.
  file.Close();
  DeleteFileOnce(tempPath);
  m_targetName.clear();
}
