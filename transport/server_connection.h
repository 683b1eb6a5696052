#pragma once
// The process-wide connection to the update server and the requests made over it.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/files.h"
#include "common/names.h"
#include "transport/internet.h"
#include "protocol/protocol_limits.h"

enum TransportStatus { Success = 0, TimedOut = 1, Failed = 2, CannotConnect = 3 };

inline const char* StatusName(TransportStatus status) {
  constexpr const char* kNames[] = {"Success", "TimedOut", "Failed", "CannotConnect"};
  return status >= Success && status <= CannotConnect ? kNames[status] : "unknown";
}

inline constexpr std::uint32_t REQUEST_CONTEXT = 378123;
inline constexpr const char* kUserAgent = "KestruneClientApplication";
inline constexpr const char* kFormHeader = "Content-Type: application/x-www-form-urlencoded";
inline constexpr std::uint32_t kScriptChunkSize = 10240;

enum RequestVerb { Get = 0, Post = 1 };

// One per process. The dialog's thread connects before the run's worker starts and disconnects
// after it has ended, so the record needs no lock; during the run the worker (and the download
// threads it starts, once the connection is persistent) open requests on hConnect, each its own.
struct ServerConnection {
  std::unique_ptr<internet::Session> hInternet;
  std::unique_ptr<internet::Connection> hConnect;
};

ServerConnection& GetServerConnection();
TransportStatus ConnectToServer(ServerConnection& connection, std::uint16_t port, std::uint32_t context);
TransportStatus DisconnectFromServer(ServerConnection& connection);

// The HTTP status of the reply that the calling thread's last request to the update script or
// download request received; 0 when it received none. A reply that is not 2xx is logged.
int LastReplyStatus();

// Where the calling thread's last failed request met its end, as far as the update server's own
// address tells (no other host is ever asked): Server when its host refused or reset the
// connection, or it answered 5xx; Network when its name does not resolve or there is no route to
// it; Unknown otherwise (a time-out, a cut reply).
enum class FailureSide { Unknown, Network, Server };
FailureSide LastFailureSide();

// Sends a request to the update script and collects up to `capacity` bytes of the reply into
// `buffer`. A reply longer than `capacity` delivers `capacity` bytes and fails. A reply whose
// status is not 2xx is never taken as the answer: Failed, with its status in LastReplyStatus(). `control` can stop
// the request in any of its waits (internet::LastError() is then Cancelled).
TransportStatus RequestUpdateScript(ServerConnection& connection, RequestVerb verb, const char* query,
                                    char* buffer, std::int32_t capacity, std::uint32_t context,
                                    std::int32_t& received, const internet::TransferControl& control = {});

// Receives the body of a 2xx reply piece by piece; false ends the request (the piece was seen).
using ReplyChunkHandler = std::function<bool(std::string_view piece)>;

// Sends a request to the update script and hands its body to `onChunk` as it arrives, holding no
// more than one read of it. Success once the whole body has been handed over; Failed when the
// reply is not 2xx (its status in LastReplyStatus(), nothing handed over), is cut short, or
// `onChunk` refused a piece (internet::LastError() is then Other). `received` counts the bytes
// handed over.
TransportStatus StreamUpdateScript(ServerConnection& connection, RequestVerb verb, const char* query,
                                   std::uint32_t context, const ReplyChunkHandler& onChunk,
                                   std::int64_t& received, const internet::TransferControl& control = {});

bool SendHttpRequest(internet::Request& request, const char* body);

// Opens a download request into `request`, sends it with the extra header lines `headers` (CR LF
// between them) and waits for its headers. A reply whose status is not 2xx is not a file: Failed,
// `request` empty, the status in LastReplyStatus().
TransportStatus OpenDownloadRequest(ServerConnection& connection, RequestVerb verb,
                                    const std::string& objectPath, std::uint64_t& contentLength,
                                    std::uint32_t context, std::unique_ptr<internet::Request>& request,
                                    const internet::TransferControl& control = {}, std::string_view headers = {});

// Closes `file`, written at `tempPath`, and puts it in place of `target` in one step; a file that
// replaces a good one reaches the disk first. False when not all bytes reached the disk (the
// temporary file is then removed) or the move failed (it stays, and the target is as it was).
bool PutFileInPlace(OutputFile& file, const std::wstring& tempPath, const std::string& target);

// The state of one file download, streamed into its temporary file (temp.dat unless told
// otherwise) and moved onto its target at the end. Each download owns its request.
class DownloadManager {
 public:
  explicit DownloadManager(std::wstring tempPath = names::kTempFile) : tempPath(std::move(tempPath)) {}
  virtual ~DownloadManager() = default;

  // Sends the request and creates the temporary file afresh. `control` stays with the open
  // request: it can stop the send and every read.
  bool BeginDownload(const std::string& objectPath, const std::string& targetName,
                     const internet::TransferControl& control = {});
  // Only the request: sent with `headers`, answered 2xx; the caller opens `file` itself.
  bool BeginRequest(const std::string& objectPath, const std::string& targetName,
                    const internet::TransferControl& control, std::string_view headers);
  // Closes the request and the temporary file and puts the file in place of the target in one step.
  bool FinishDownload();
  // Ends a download that will not be finished: closes the request and the file, deletes the file.
  void AbandonDownload();

  std::unique_ptr<internet::Request> request;  // the open request
  std::uint64_t contentLength = 0;  // announced length, 0 when none was announced
  std::int64_t bytesReceived = 0;
  bool finished = false;
  OutputFile file;  // the temporary file while a download is open
  const std::wstring tempPath;

 private:
  std::string m_targetName;
};
