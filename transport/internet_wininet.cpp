// The Internet client on WinInet, used synchronously. Every blocking call of a request (the send,
// which connects and waits for the reply's headers, and each read) runs on a thread of one
// process-wide pool while the caller waits in 100 ms slices, asks its cancel probe and holds the
// call to its limits (the header deadline for the send, the rate floor for a read). A call given
// up on has its request handle closed, which ends a blocked call under Windows; Wine's WinInet
// keeps the call going until its own time-outs, so its pool thread is busy until then and the
// pool starts another for the next call. At exit the pool's threads are joined; only one still
// inside such a call a second later is left to the end of the process.
//
// The pool's threads are started once and kept until the process ends. A thread started and
// ended for every request ran MinGW's thread start and the runtime's thread detach callbacks
// (which run under the loader lock) a few times a second on each of the parallel downloads, and
// under Wine one thread inside thread creation and one ending under the loader lock deadlocked.
//
// A persistent connection's requests are HTTP/1.1 with keep-alive, and WinInet's pool hands a
// finished request's network connection to the next one. Each request has its own handle, so
// requests on several threads at once need nothing shared but WinInet and the call pool.
//
// Errors: ERROR_INTERNET_NAME_NOT_RESOLVED is Error::NameNotResolved; ERROR_INTERNET_CONNECTION_RESET,
// ERROR_INTERNET_CONNECTION_ABORTED and ERROR_HTTP_INVALID_SERVER_RESPONSE (the peer closed the
// connection before a reply) are Error::Reset. WinInet reports a refused connection and one to an
// address without a route alike (ERROR_INTERNET_CANNOT_CONNECT); one connect of our own to the
// server's address then tells which (Error::Refused, Error::NoRoute), so that the player is told a
// server that is down from a network that is, and no other host is ever asked.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <wininet.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/text.h"
#include "transport/header_text.h"
#include "transport/internet.h"

namespace internet {
namespace {

thread_local Error t_lastError = Error::None;

// How long the caller waits for its reading thread before the cancel probe is asked again.
constexpr auto kWaitSlice = std::chrono::milliseconds(100);

// How long our own connect to the server may take to tell why WinInet's did not succeed.
constexpr auto kConnectProbeLimit = std::chrono::seconds(3);

Error ErrorOf(DWORD code) {
  switch (code) {
    case ERROR_INTERNET_TIMEOUT:
    case WSAETIMEDOUT:  // what Wine's WinInet reports for a receive time-out
      return Error::TimedOut;
    case ERROR_INTERNET_NAME_NOT_RESOLVED:
      return Error::NameNotResolved;
    case ERROR_INTERNET_CANNOT_CONNECT:
      return Error::CannotConnect;
    case ERROR_INTERNET_CONNECTION_RESET:
    case ERROR_INTERNET_CONNECTION_ABORTED:
    case ERROR_HTTP_INVALID_SERVER_RESPONSE:
    case WSAECONNRESET:
      return Error::Reset;
    default:
      return Error::Other;
  }
}

// What a connect that failed with the Winsock error `code` met; None when it succeeded.
Error ErrorOfConnect(int code) {
  switch (code) {
    case 0:
      return Error::None;
    case WSAECONNREFUSED:
      return Error::Refused;
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH:
    case WSAENETDOWN:
      return Error::NoRoute;
    case WSAETIMEDOUT:
      return Error::TimedOut;
    default:
      return Error::CannotConnect;
  }
}

struct WinsockSession {
  WinsockSession() { started = WSAStartup(MAKEWORD(2, 2), &data) == 0; }
  ~WinsockSession() {
    if (started) WSACleanup();
  }
  WinsockSession(const WinsockSession&) = delete;
  WinsockSession& operator=(const WinsockSession&) = delete;
  WSADATA data{};
  bool started = false;
};

struct AddressesFreer {
  void operator()(ADDRINFOW* list) const { FreeAddrInfoW(list); }
};

class Socket {
 public:
  explicit Socket(SOCKET socket) : m_socket(socket) {}
  ~Socket() {
    if (m_socket != INVALID_SOCKET) closesocket(m_socket);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  SOCKET get() const { return m_socket; }

 private:
  SOCKET m_socket;
};

// One connect of our own to each address of `host`, without sending anything: why the server
// cannot be reached (Error::CannotConnect when the attempt tells nothing, or connects after all).
Error WhyNotConnected(const std::wstring& host, std::uint16_t port, const CancelProbe& cancel) {
  const WinsockSession winsock;
  if (!winsock.started) return Error::CannotConnect;
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  ADDRINFOW* found = nullptr;
  if (GetAddrInfoW(host.c_str(), std::to_wstring(port).c_str(), &hints, &found) != 0) return Error::NameNotResolved;
  const std::unique_ptr<ADDRINFOW, AddressesFreer> addresses(found);
  const auto deadline = std::chrono::steady_clock::now() + kConnectProbeLimit;
  Error result = Error::CannotConnect;
  for (const ADDRINFOW* address = addresses.get(); address; address = address->ai_next) {
    const Socket probe(socket(address->ai_family, address->ai_socktype, address->ai_protocol));
    if (probe.get() == INVALID_SOCKET) continue;
    u_long nonBlocking = 1;
    if (ioctlsocket(probe.get(), FIONBIO, &nonBlocking) != 0) continue;
    int error = 0;
    if (connect(probe.get(), address->ai_addr, static_cast<int>(address->ai_addrlen)) != 0) {
      error = WSAGetLastError();
      // Under way: a failed connect is reported as an exception on the socket, or (under Wine) as
      // writable with its error set.
      while (error == WSAEWOULDBLOCK || error == WSAEINPROGRESS) {
        if ((cancel && cancel()) || std::chrono::steady_clock::now() >= deadline) return result;
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(probe.get(), &writable);
        FD_SET(probe.get(), &failed);
        timeval slice{0, 100 * 1000};
        const int ready = select(0, nullptr, &writable, &failed, &slice);
        if (ready == SOCKET_ERROR) break;
        if (ready == 0) continue;
        int pending = 0;
        int size = sizeof(pending);
        error = getsockopt(probe.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&pending), &size) == 0
                    ? pending
                    : WSAGetLastError();
      }
    }
    const Error met = ErrorOfConnect(error);
    if (met == Error::None) return Error::CannotConnect;  // it answers now: WinInet met something else
    // A refusal from any of its addresses means its host answered.
    if (met == Error::Refused) return met;
    if (result == Error::CannotConnect) result = met;
  }
  return result;
}

bool FailWithLastError() {
  SetLastError(ErrorOf(::GetLastError()));
  return false;
}

// Owns one Internet handle. Requests keep their connection's holder, and connections their
// session's, so a parent handle is closed only after its children.
class Handle {
 public:
  Handle(HINTERNET handle, std::shared_ptr<Handle> parent) : m_handle(handle), m_parent(std::move(parent)) {}
  ~Handle() { Close(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HINTERNET get() const { return m_handle.load(); }
  // Closes the handle now, from any thread: a call blocked on it on another thread returns
  // (under Windows), and every later call on it fails.
  void Close() {
    if (HINTERNET handle = m_handle.exchange(nullptr)) InternetCloseHandle(handle);
  }

 private:
  std::atomic<HINTERNET> m_handle;
  std::shared_ptr<Handle> m_parent;
};

void SetTimeoutOption(HINTERNET handle, DWORD option, DWORD milliseconds) {
  InternetSetOptionW(handle, option, &milliseconds, sizeof(milliseconds));
}

// Reads what has arrived, waiting only when nothing has: a synchronous InternetReadFile would
// otherwise wait until the whole buffer is filled.
BOOL ReadAvailable(HINTERNET handle, void* buffer, DWORD wanted, DWORD& count) {
  DWORD available = 0;
  if (!InternetQueryDataAvailable(handle, &available, 0, 0)) return FALSE;
  if (available > 0) wanted = std::min(wanted, available);
  return InternetReadFile(handle, buffer, wanted, &count);
}

// The final reply's header lines as name and value, from WinInet's raw text of them (the status
// line first, each line ending in CR LF).
HeaderFields ReplyHeadersOf(HINTERNET request) {
  HeaderFields headers;
  std::wstring raw(1024, L'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    DWORD size = static_cast<DWORD>(raw.size() * sizeof(wchar_t));
    if (HttpQueryInfoW(request, HTTP_QUERY_RAW_HEADERS_CRLF, raw.data(), &size, nullptr)) {
      raw.resize(size / sizeof(wchar_t));
      break;
    }
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || attempt == 1) return headers;
    raw.assign(size / sizeof(wchar_t) + 1, L'\0');
  }
  const std::string text = ToNarrow(raw.c_str());
  std::string_view rest(text);
  bool statusLine = true;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (statusLine) {
      statusLine = false;
      continue;
    }
    AddHeaderLine(headers, line);
  }
  return headers;
}

struct Outcome {
  BOOL ok = FALSE;
  DWORD count = 0;
  DWORD error = 0;
};
// One blocking call, made on a pool thread with the request's handle and the call's buffer.
using Job = std::function<Outcome(HINTERNET, std::vector<char>&)>;

// One request's blocking call, shared by the request and the pool thread that makes it: a call
// given up on may outlive its request.
struct Call {
  enum class State { Idle, Queued, Running, Done };
  // Every field below is guarded by the pool's mutex.
  State state = State::Idle;
  std::shared_ptr<Handle> handle;
  Job job;
  std::vector<char> data;  // the call's read buffer: it may outlive the caller's
  Outcome outcome;
  std::condition_variable finished;  // signalled when state becomes Done
};

// The threads that make the blocking calls, started as calls need them and kept until the process
// ends. At most one thread per call in flight: the parallel downloads' 16 requests and one spare
// for a call given up on; past that a call waits in the queue for a thread.
class CallPool : public std::enable_shared_from_this<CallPool> {
 public:
  static constexpr std::size_t kMostThreads = 17;
  // How long the end of the process waits for calls still running: enough for a call whose handle
  // was closed to return, and idle threads end at once.
  static constexpr auto kExitGrace = std::chrono::seconds(1);

  static CallPool& Instance() {
    // Destroyed at exit, after main, which ends the pool's threads.
    static const Owner owner;
    return *owner.pool;
  }

  CallPool() = default;
  CallPool(const CallPool&) = delete;
  CallPool& operator=(const CallPool&) = delete;

  std::mutex& Mutex() { return m_mutex; }

  // Queues `call` (caller holds Mutex()). False when no thread can make it: none runs and none
  // can be started, or the process is ending.
  bool Submit(const std::shared_ptr<Call>& call) {
    if (m_quit) return false;
    try {
      m_queue.push_back(call);
    } catch (...) {
      return false;
    }
    call->state = Call::State::Queued;
    if (m_queue.size() > m_idle && m_workers.size() < kMostThreads) {
      try {
        auto worker = std::make_unique<Worker>();
        Worker* const self = worker.get();
        // The thread keeps the pool alive: it may be left inside a call at exit (see Shutdown).
        worker->thread = std::thread([pool = shared_from_this(), self] { pool->Run(*self); });
        m_workers.push_back(std::move(worker));
      } catch (...) {
        // No thread now: a running one takes the call when it is free.
      }
    }
    if (m_workers.empty()) {
      m_queue.pop_back();
      call->state = Call::State::Idle;
      return false;
    }
    m_work.notify_one();
    return true;
  }

  // Takes a call that no thread has started yet back out of the queue (caller holds Mutex()).
  void Withdraw(const std::shared_ptr<Call>& call) {
    if (call->state != Call::State::Queued) return;
    for (auto it = m_queue.begin(); it != m_queue.end(); ++it) {
      if (*it == call) {
        m_queue.erase(it);
        break;
      }
    }
    call->state = Call::State::Idle;
  }

 private:
  struct Worker {
    std::thread thread;
    bool ended = false;  // Run has returned
  };

  // Holds the pool for the process and ends it at exit.
  struct Owner {
    std::shared_ptr<CallPool> pool = std::make_shared<CallPool>();
    ~Owner() { pool->Shutdown(); }
  };

  // Ends every thread and joins it. A thread still inside a call given up on after the grace
  // (Wine's WinInet goes on until its own time-out whatever is closed) is the one left to the
  // process's end, which stops it before any library is unloaded; it holds the pool, so nothing
  // it touches goes away under it.
  void Shutdown() {
    std::vector<std::thread> ended;
    std::vector<std::thread> busy;
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      m_quit = true;
      m_work.notify_all();
      m_ended.wait_for(lock, kExitGrace, [&] {
        return std::all_of(m_workers.begin(), m_workers.end(), [](const auto& worker) { return worker->ended; });
      });
      for (auto& worker : m_workers) (worker->ended ? ended : busy).push_back(std::move(worker->thread));
    }
    for (std::thread& thread : ended) thread.join();
    for (std::thread& thread : busy) thread.detach();
  }

  void Run(Worker& self) {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
      ++m_idle;
      m_work.wait(lock, [&] { return m_quit || !m_queue.empty(); });
      --m_idle;
      if (m_quit) break;
      const std::shared_ptr<Call> call = std::move(m_queue.front());
      m_queue.pop_front();
      call->state = Call::State::Running;
      // The call's own buffer and handle: nobody else touches them while it runs.
      std::vector<char> data;
      data.swap(call->data);
      const std::shared_ptr<Handle> handle = call->handle;
      Job job = std::move(call->job);
      lock.unlock();
      Outcome outcome{FALSE, 0, ERROR_NOT_ENOUGH_MEMORY};
      try {
        outcome = job(handle->get(), data);
      } catch (...) {
        // Out of memory for the call: it fails like any other.
      }
      job = nullptr;
      lock.lock();
      call->data.swap(data);
      call->outcome = outcome;
      call->state = Call::State::Done;
      call->finished.notify_all();
    }
    self.ended = true;
    m_ended.notify_all();
  }

  std::mutex m_mutex;  // guards m_queue, m_idle, m_quit, m_workers (and each one's fields) and every Call's fields
  std::condition_variable m_work;   // signalled when a call is queued or the pool quits
  std::condition_variable m_ended;  // signalled when a thread's Run returns
  std::deque<std::shared_ptr<Call>> m_queue;
  std::vector<std::unique_ptr<Worker>> m_workers;
  std::size_t m_idle = 0;  // threads waiting for a call
  bool m_quit = false;
};

// The server a connection's requests go to, for telling why one could not be made.
struct ServerEndpoint {
  std::wstring host;
  std::uint16_t port = 80;
};

class WinInetRequest final : public Request {
 public:
  WinInetRequest(std::shared_ptr<Handle> handle, ServerEndpoint server, const TransferLimits& limits,
                 const TransferControl& control)
      : m_handle(std::move(handle)),
        m_server(std::move(server)),
        m_limits(limits),
        m_cancel(control.cancel),
        m_floor(control.floor ? control.floor : std::make_shared<RateFloor>(limits)) {}

  bool Send(std::string_view headers, std::string_view body) override {
    if (m_failed) return Fail(m_failure);
    // The call may outlive this one when given up on: it works on copies.
    auto wideHeaders = std::make_shared<std::wstring>(ToWide(headers));
    auto bodyCopy = std::make_shared<std::string>(body);
    const bool hasBody = body.data() != nullptr;
    Job job = [wideHeaders, bodyCopy, hasBody](HINTERNET handle, std::vector<char>&) {
      Outcome outcome;
      outcome.ok = HttpSendRequestW(handle, wideHeaders->empty() ? nullptr : wideHeaders->c_str(),
                                    static_cast<DWORD>(wideHeaders->size()),
                                    hasBody ? bodyCopy->data() : nullptr, static_cast<DWORD>(bodyCopy->size()));
      outcome.error = outcome.ok ? 0 : ::GetLastError();
      return outcome;
    };
    const auto deadline = std::chrono::steady_clock::now() + m_limits.header;
    Outcome outcome;
    if (!RunOnPool(std::move(job), 0, deadline, false, outcome)) return false;
    if (!outcome.ok && outcome.error == ERROR_INTERNET_CANNOT_CONNECT) {
      return Fail(WhyNotConnected(m_server.host, m_server.port, m_cancel));
    }
    if (!outcome.ok) return Fail(ErrorOf(outcome.error));

    wchar_t text[32] = {};
    DWORD size = sizeof(text);
    if (HttpQueryInfoW(m_handle->get(), HTTP_QUERY_CONTENT_LENGTH, text, &size, nullptr)) {
      // As text: the numeric form of the query holds only 32 bits.
      std::uint64_t length = 0;
      int digits = 0;
      for (const wchar_t* c = text; *c >= L'0' && *c <= L'9' && digits < 20; ++c, ++digits) {
        length = length * 10 + static_cast<unsigned>(*c - L'0');
      }
      // A length of 2^63 or more fits no file size: the reply announced nothing usable.
      if (digits > 0 && digits < 20 && length <= static_cast<std::uint64_t>(INT64_MAX)) {
        m_hasLength = true;
        m_contentLength = length;
      }
    }
    DWORD status = 0;
    DWORD statusSize = sizeof(status);
    if (!HttpQueryInfoW(m_handle->get(), HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &statusSize,
                        nullptr) ||
        status == 0) {
      // No status line: the peer closed the connection before a reply, which Wine's WinInet can
      // report as a send that succeeded.
      return Fail(Error::Reset);
    }
    m_status = static_cast<int>(status);
    m_replyHeaders = ReplyHeadersOf(m_handle->get());
    m_headersDone = true;
    return true;
  }

  std::optional<std::string> HeaderValue(std::string_view name) override {
    if (!m_headersDone) return std::nullopt;
    return FindHeaderValue(m_replyHeaders, name);
  }

  bool QueryContentLength(std::uint64_t& length) override {
    if (!m_hasLength) {
      SetLastError(Error::Other);
      return false;
    }
    length = m_contentLength;
    return true;
  }

  int StatusCode() override { return m_status; }

  bool Read(void* buffer, std::uint32_t size, std::uint32_t& received) override {
    received = 0;
    if (m_failed) return Fail(m_failure);
    DWORD wanted = size;
    if (m_hasLength) {
      if (m_delivered >= m_contentLength) return true;  // bytes past the announced length are dropped
      wanted = static_cast<DWORD>(std::min<std::uint64_t>(size, m_contentLength - m_delivered));
    }
    Job job = [wanted](HINTERNET handle, std::vector<char>& data) {
      Outcome outcome;
      if (data.size() < wanted) data.resize(wanted);
      outcome.ok = ReadAvailable(handle, data.data(), wanted, outcome.count);
      outcome.error = outcome.ok ? 0 : ::GetLastError();
      return outcome;
    };
    Outcome outcome;
    if (!RunOnPool(std::move(job), wanted, std::chrono::steady_clock::time_point::max(), true, outcome)) {
      return false;
    }
    if (!outcome.ok) return Latch(ErrorOf(outcome.error));
    if (outcome.count == 0 && m_hasLength && m_delivered < m_contentLength) {
      // The connection ended before the announced length: a cut reply, not a complete one.
      return Latch(Error::Other);
    }
    {
      std::lock_guard<std::mutex> lock(CallPool::Instance().Mutex());
      std::memcpy(buffer, m_call->data.data(), outcome.count);
    }
    m_delivered += outcome.count;
    received = outcome.count;
    return true;
  }

 private:
  // Runs `job` on a pool thread and waits for it in slices. False (with the last error set and the
  // request failed for good) when the cancel probe, the deadline or, for a read, the rate floor
  // ended the wait first; the call is then left to its thread with the handle closed.
  bool RunOnPool(Job job, DWORD bufferSize, std::chrono::steady_clock::time_point deadline, bool isRead,
                   Outcome& outcome) {
    CallPool& pool = CallPool::Instance();
    std::unique_lock<std::mutex> lock(pool.Mutex());
    try {
      if (!m_call) {
        m_call = std::make_shared<Call>();
        m_call->handle = m_handle;
      }
      if (m_call->data.size() < bufferSize) m_call->data.resize(bufferSize);
    } catch (...) {
      outcome = Outcome{FALSE, 0, ERROR_NOT_ENOUGH_MEMORY};
      return true;
    }
    m_call->job = std::move(job);
    if (!pool.Submit(m_call)) {
      // No thread for the call: it fails like any other.
      m_call->job = nullptr;
      outcome = Outcome{FALSE, 0, ERROR_NOT_ENOUGH_MEMORY};
      return true;
    }
    auto sliceStart = std::chrono::steady_clock::now();
    for (;;) {
      const bool done =
          m_call->finished.wait_for(lock, kWaitSlice, [&] { return m_call->state == Call::State::Done; });
      const auto now = std::chrono::steady_clock::now();
      if (done) {
        m_call->state = Call::State::Idle;
        outcome = m_call->outcome;
        if (isRead) m_floor->Record(now - sliceStart, outcome.ok ? outcome.count : 0);
        return true;
      }
      if (isRead) m_floor->Record(now - sliceStart, 0);
      sliceStart = now;
      lock.unlock();
      Error reason = Error::None;
      if (m_cancel && m_cancel()) {
        reason = Error::Cancelled;
      } else if (now >= deadline || (isRead && m_floor->Stalled())) {
        reason = Error::TimedOut;
      }
      lock.lock();
      if (reason != Error::None && m_call->state != Call::State::Done) {
        pool.Withdraw(m_call);
        lock.unlock();
        // Ends a blocked call where WinInet allows it, so its thread is free again soon.
        m_handle->Close();
        return Latch(reason);
      }
    }
  }

  static bool Fail(Error error) {
    SetLastError(error);
    return false;
  }

  // Fails this call and every later one of the request the same way.
  bool Latch(Error error) {
    m_failed = true;
    m_failure = error;
    return Fail(error);
  }

  std::shared_ptr<Handle> m_handle;
  const ServerEndpoint m_server;
  const TransferLimits m_limits;
  const CancelProbe m_cancel;
  const std::shared_ptr<RateFloor> m_floor;
  std::shared_ptr<Call> m_call;  // made on the first call, then reused by every later one
  bool m_hasLength = false;
  std::uint64_t m_contentLength = 0;
  std::uint64_t m_delivered = 0;
  int m_status = 0;
  bool m_headersDone = false;
  HeaderFields m_replyHeaders;
  bool m_failed = false;
  Error m_failure = Error::Other;
};

class WinInetConnection final : public Connection {
 public:
  WinInetConnection(std::shared_ptr<Handle> handle, ServerEndpoint server, bool secure)
      : m_handle(std::move(handle)), m_server(std::move(server)), m_secure(secure) {}

  std::unique_ptr<Request> OpenRequest(const std::string& verb, const std::string& objectPath,
                                       const std::string& acceptType, std::uint32_t context,
                                       const TransferControl& control) override {
    const std::wstring wideVerb = ToWide(verb);
    const std::wstring widePath = ToWide(objectPath);
    const std::wstring wideAccept = ToWide(acceptType);
    const wchar_t* acceptTypes[] = {wideAccept.c_str(), nullptr};
    DWORD flags = INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_PRAGMA_NOCACHE;
    if (m_secure) flags |= INTERNET_FLAG_SECURE;
    const bool persistent = m_persistent.load();
    if (persistent) flags |= INTERNET_FLAG_KEEP_CONNECTION;
    HINTERNET request = HttpOpenRequestW(m_handle->get(), wideVerb.c_str(), widePath.c_str(),
                                         persistent ? L"HTTP/1.1" : L"HTTP/1.0", nullptr, acceptTypes, flags,
                                         context);
    if (!request) {
      FailWithLastError();
      return nullptr;
    }
    auto owned = std::make_shared<Handle>(request, m_handle);
    const TransferLimits limits = CurrentTransferLimits();
    // Our own waits enforce the header deadline and the rate floor, and must do so first (WinInet
    // reports its own receive time-out in ways that are not all a time-out); WinInet's time-outs
    // only end a call that was given up on.
    const auto late = static_cast<DWORD>((limits.header + limits.stallWindow).count());
    SetTimeoutOption(request, INTERNET_OPTION_CONNECT_TIMEOUT, static_cast<DWORD>(limits.connect.count()));
    SetTimeoutOption(request, INTERNET_OPTION_SEND_TIMEOUT, late);
    SetTimeoutOption(request, INTERNET_OPTION_RECEIVE_TIMEOUT, late);
    return std::make_unique<WinInetRequest>(std::move(owned), m_server, limits, control);
  }

  void SetPersistent(bool persistent) override {
    if (persistent) {
      // WinInet queues requests past a few connections to one server, and a queued request would
      // wait for a whole file to be read on another thread; allow as many as our callers use.
      // Process-wide: the option takes no handle.
      DWORD most = kMaxConnectionsPerServer;
      InternetSetOptionW(nullptr, INTERNET_OPTION_MAX_CONNS_PER_SERVER, &most, sizeof(most));
      InternetSetOptionW(nullptr, INTERNET_OPTION_MAX_CONNS_PER_1_0_SERVER, &most, sizeof(most));
    }
    m_persistent.store(persistent);
  }

 private:
  static constexpr DWORD kMaxConnectionsPerServer = 16;

  std::shared_ptr<Handle> m_handle;
  const ServerEndpoint m_server;
  bool m_secure;
  std::atomic<bool> m_persistent{false};
};

class WinInetSession final : public Session {
 public:
  explicit WinInetSession(std::shared_ptr<Handle> handle) : m_handle(std::move(handle)) {}

  std::unique_ptr<Connection> Connect(const std::wstring& host, std::uint16_t port, bool secure,
                                      std::uint32_t context) override {
    HINTERNET connection = InternetConnectW(m_handle->get(), host.c_str(), port, nullptr, nullptr,
                                            INTERNET_SERVICE_HTTP, 0, context);
    if (!connection) {
      FailWithLastError();
      return nullptr;
    }
    return std::make_unique<WinInetConnection>(std::make_shared<Handle>(connection, m_handle), ServerEndpoint{host, port},
                                               secure);
  }

 private:
  std::shared_ptr<Handle> m_handle;
};

}  // namespace

Error LastError() { return t_lastError; }
void SetLastError(Error error) { t_lastError = error; }

std::unique_ptr<Session> OpenSession(const std::wstring& agent) {
  HINTERNET session = InternetOpenW(agent.c_str(), INTERNET_OPEN_TYPE_PRECONFIG, L"", nullptr, 0);
  if (!session) {
    FailWithLastError();
    return nullptr;
  }
  return std::make_unique<WinInetSession>(std::make_shared<Handle>(session, nullptr));
}

}  // namespace internet
