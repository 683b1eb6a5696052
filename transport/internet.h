#pragma once
// The platform's HTTP client behind one small interface, shaped like WinInet: a session (client
// handle), a connection to one server, and requests read in pull style. internet_wininet.cpp and
// internet_curl.cpp implement it. Every object owns its platform handle and closes it when
// destroyed.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "transport/transfer_control.h"

namespace internet {

// The calling thread's last error, set by every failing call below. Where the platform tells, a
// failure to connect says why: the player is told a server that is down from a network that is.
enum class Error {
  None,
  TimedOut,         // no progress within the time-out
  CannotConnect,    // the server could not be reached, for a reason the platform does not tell
  NameNotResolved,  // the server's name does not resolve
  NoRoute,          // there is no route to the server's address
  Refused,          // the server's host refused the connection: nothing listens at its port
  Reset,            // the server reset or dropped the connection before its reply was whole
  Cancelled,        // a wait gave up because the caller asked it to stop
  Other,
};
Error LastError();
void SetLastError(Error error);

class Request {
 public:
  virtual ~Request() = default;
  // Sends the request with optional extra header lines (CR LF separated, no trailing CR LF) and
  // an optional body; returns once the reply's headers have arrived. Connecting, sending and the
  // headers together take at most the header limit (TimedOut), and the request's cancel probe
  // ends the wait (Cancelled).
  virtual bool Send(std::string_view headers, std::string_view body) = 0;
  // The reply's Content-Length; false when it announced none or one of 2^63 or more.
  virtual bool QueryContentLength(std::uint64_t& length) = 0;
  // The reply's HTTP status code (of the final reply after redirects); 0 before the headers.
  virtual int StatusCode() = 0;
  // Reads up to `size` bytes of the reply body; `received` is 0 at the end of the body. A body
  // under the rate floor fails with TimedOut; the cancel probe ends the wait (Cancelled).
  virtual bool Read(void* buffer, std::uint32_t size, std::uint32_t& received) = 0;
  // The value of the final reply's header `name` (ASCII case-insensitive, the first one if
  // repeated, surrounding whitespace trimmed); nothing when absent or before the headers.
  virtual std::optional<std::string> HeaderValue(std::string_view name) = 0;
};

class Connection {
 public:
  virtual ~Connection() = default;
  // Opens a request (nothing is sent yet). `verb` is "GET" or "POST"; `objectPath` includes the
  // query; the request is HTTP/1.0 (HTTP/1.1 when persistent), never served from or stored in a
  // cache, with a no-cache pragma. The request takes the limits in force now (CurrentTransferLimits)
  // and obeys `control`. A Range header line passed to Send goes out unchanged, and a 206 reply is
  // read like any other: its Content-Length is that of the part.
  virtual std::unique_ptr<Request> OpenRequest(const std::string& verb, const std::string& objectPath,
                                               const std::string& acceptType, std::uint32_t context,
                                               const TransferControl& control) = 0;
  // On: requests of this connection speak HTTP/1.1 and may reuse each other's network connections
  // (keep-alive), and requests may be opened, sent and read on several threads at once, one
  // request per thread. A request hands its network connection on only once its body has been
  // read to the end (Read gave 0); one closed earlier closes its network connection. Off (the
  // default): HTTP/1.0, one network connection per request. Set it before opening requests; it
  // applies to the requests opened afterwards, and a request may outlive its connection object.
  virtual void SetPersistent(bool persistent) = 0;
};

class Session {
 public:
  virtual ~Session() = default;
  // Creates the connection object; the server is first contacted when a request is sent.
  virtual std::unique_ptr<Connection> Connect(const std::wstring& host, std::uint16_t port,
                                              bool secure, std::uint32_t context) = 0;
};

// Opens a client handle with the system's proxy settings; null when that fails.
std::unique_ptr<Session> OpenSession(const std::wstring& agent);

}  // namespace internet
