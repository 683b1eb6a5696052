// The Internet client on WinInet, used synchronously. Every blocking call of a request (the send,
// which connects and waits for the reply's headers, and each read) runs on the request's own
// helper thread while the caller waits in 100 ms slices, asks its cancel probe and holds the call
// to its limits (the header deadline for the send, the rate floor for a read): neither closing
// the handle from another thread nor changing the receive time-out after the send ends a blocked
// call under every WinInet (Wine's included). A call given up on leaves its thread to finish on
// its own (at the latest at WinInet's own time-outs); that thread holds the request handle and
// closes it on the way out. Helpers are native threads whose handle is merely closed: a detached
// std::thread of MinGW's thread library may have its record reused by a new thread while it is
// still ending, which starts the new thread with nothing to run.
//
// A persistent connection's requests are HTTP/1.1 with keep-alive, and WinInet's pool hands a
// finished request's network connection to the next one. Each request has its own handle and its
// own helper thread, so requests on several threads at once need nothing shared but WinInet.
#include <windows.h>
#include <process.h>
#include <wininet.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>
#include <cstdint>
#include <functional>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/text.h"
#include "transport/internet.h"

namespace internet {
namespace {

thread_local Error t_lastError = Error::None;

// How long the caller waits for its reading thread before the cancel probe is asked again.
constexpr auto kWaitSlice = std::chrono::milliseconds(100);

Error ErrorOf(DWORD code) {
  switch (code) {
    case ERROR_INTERNET_TIMEOUT:
    case WSAETIMEDOUT:  // what Wine's WinInet reports for a receive time-out
      return Error::TimedOut;
    case ERROR_INTERNET_CANNOT_CONNECT:  // only this one: a name that does not resolve is Failed
      return Error::CannotConnect;
    default:
      return Error::Other;
  }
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
  ~Handle() {
    if (m_handle) InternetCloseHandle(m_handle);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HINTERNET get() const { return m_handle; }

 private:
  HINTERNET m_handle;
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

struct ThreadCloser {
  void operator()(void* thread) const { CloseHandle(thread); }
};
// Owns a thread's handle; closing it leaves the thread to run to its end on its own.
using ThreadHandle = std::unique_ptr<void, ThreadCloser>;

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string_view TrimmedOf(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// The final reply's header lines as name and value, from WinInet's raw text of them (the status
// line first, each line ending in CR LF).
std::vector<std::pair<std::string, std::string>> ReplyHeadersOf(HINTERNET request) {
  std::vector<std::pair<std::string, std::string>> headers;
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
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      // A folded line continues the previous header's value.
      const std::string_view more = TrimmedOf(line);
      if (!headers.empty() && !more.empty()) headers.back().second.append(" ").append(more);
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    headers.emplace_back(std::string(line.substr(0, colon)), std::string(TrimmedOf(line.substr(colon + 1))));
  }
  return headers;
}

class WinInetRequest final : public Request {
 public:
  WinInetRequest(std::shared_ptr<Handle> handle, const TransferLimits& limits, const TransferControl& control)
      : m_handle(std::move(handle)),
        m_limits(limits),
        m_cancel(control.cancel),
        m_floor(control.floor ? control.floor : std::make_shared<RateFloor>(limits)) {}

  ~WinInetRequest() override {
    if (!m_helper) return;
    // A helper still blocked in a call closes the handle when it returns.
    {
      std::lock_guard<std::mutex> lock(m_helper->mutex);
      m_helper->quit = true;
    }
    m_helper->wake.notify_all();
  }

  bool Send(std::string_view headers, std::string_view body) override {
    if (m_failed) return Fail(m_failure);
    // The helper may outlive this call: it works on copies.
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
    if (!RunOnHelper(std::move(job), 0, deadline, false, outcome)) return false;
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
    if (HttpQueryInfoW(m_handle->get(), HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &statusSize,
                       nullptr)) {
      m_status = static_cast<int>(status);
    }
    m_replyHeaders = ReplyHeadersOf(m_handle->get());
    m_headersDone = true;
    return true;
  }

  std::optional<std::string> HeaderValue(std::string_view name) override {
    if (!m_headersDone) return std::nullopt;
    for (const auto& [field, value] : m_replyHeaders) {
      if (EqualIgnoringCase(field, name)) return value;
    }
    return std::nullopt;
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
    if (!RunOnHelper(std::move(job), wanted, std::chrono::steady_clock::time_point::max(), true, outcome)) {
      return false;
    }
    if (!outcome.ok) return Latch(ErrorOf(outcome.error));
    if (outcome.count == 0 && m_hasLength && m_delivered < m_contentLength) {
      // The connection ended before the announced length: a cut reply, not a complete one.
      return Latch(Error::Other);
    }
    {
      std::lock_guard<std::mutex> lock(m_helper->mutex);
      std::memcpy(buffer, m_helper->data.data(), outcome.count);
    }
    m_delivered += outcome.count;
    received = outcome.count;
    return true;
  }

 private:
  struct Outcome {
    BOOL ok = FALSE;
    DWORD count = 0;
    DWORD error = 0;
  };
  // One blocking call, made on the helper thread with the request's handle and the helper's buffer.
  using Job = std::function<Outcome(HINTERNET, std::vector<char>&)>;

  // Shared by the caller and the request's helper thread.
  struct Helper {
    std::mutex mutex;  // guards every field below
    std::condition_variable wake;
    std::shared_ptr<Handle> handle;
    Job job;                 // asked for and not yet done while set
    bool quit = false;       // the request is gone or the call was given up on
    std::vector<char> data;  // the helper's own read buffer: it may outlive the caller's
    Outcome outcome;
  };

  // The helper thread's body; it owns its reference to the shared record.
  static unsigned __stdcall HelperMain(void* parameter) {
    const std::unique_ptr<std::shared_ptr<Helper>> owned(static_cast<std::shared_ptr<Helper>*>(parameter));
    HelperLoop(**owned);
    return 0;
  }

  static void HelperLoop(Helper& helper) {
    std::unique_lock<std::mutex> lock(helper.mutex);
    for (;;) {
      helper.wake.wait(lock, [&] { return helper.job || helper.quit; });
      if (helper.quit) return;
      // The buffer leaves the shared record while the call fills it.
      std::vector<char> data;
      data.swap(helper.data);
      Outcome outcome{FALSE, 0, ERROR_NOT_ENOUGH_MEMORY};
      try {
        Job job = helper.job;
        lock.unlock();
        outcome = job(helper.handle->get(), data);
      } catch (...) {
        // Out of memory for the call: it fails like any other.
      }
      if (!lock.owns_lock()) lock.lock();
      helper.data.swap(data);
      helper.outcome = outcome;
      helper.job = nullptr;
      helper.wake.notify_all();
    }
  }

  bool StartHelper() {
    try {
      auto helper = std::make_shared<Helper>();
      helper->handle = m_handle;
      auto parameter = std::make_unique<std::shared_ptr<Helper>>(helper);
      m_helperThread.reset(reinterpret_cast<void*>(
          _beginthreadex(nullptr, 0, &WinInetRequest::HelperMain, parameter.get(), 0, nullptr)));
      if (!m_helperThread) return false;
      parameter.release();  // the thread owns it now
      m_helper = std::move(helper);
      return true;
    } catch (...) {
      return false;
    }
  }

  // Runs `job` on the helper and waits for it in slices. False (with the last error set and the
  // request failed for good) when the cancel probe, the deadline or, for a read, the rate floor
  // ended the wait first.
  bool RunOnHelper(Job job, DWORD bufferSize, std::chrono::steady_clock::time_point deadline, bool isRead,
                   Outcome& outcome) {
    if (!m_helper && !StartHelper()) {
      // No thread (or no memory) for the call: it fails like any other.
      outcome = Outcome{FALSE, 0, ERROR_NOT_ENOUGH_MEMORY};
      return true;
    }
    std::unique_lock<std::mutex> lock(m_helper->mutex);
    if (m_helper->data.size() < bufferSize) m_helper->data.resize(bufferSize);
    m_helper->job = std::move(job);
    m_helper->wake.notify_all();
    auto sliceStart = std::chrono::steady_clock::now();
    for (;;) {
      const bool done = m_helper->wake.wait_for(lock, kWaitSlice, [&] { return !m_helper->job; });
      const auto now = std::chrono::steady_clock::now();
      if (done) {
        outcome = m_helper->outcome;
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
      if (reason != Error::None && m_helper->job) {
        m_helper->quit = true;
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
  const TransferLimits m_limits;
  const CancelProbe m_cancel;
  const std::shared_ptr<RateFloor> m_floor;
  std::shared_ptr<Helper> m_helper;
  ThreadHandle m_helperThread;
  bool m_hasLength = false;
  std::uint64_t m_contentLength = 0;
  std::uint64_t m_delivered = 0;
  int m_status = 0;
  bool m_headersDone = false;
  std::vector<std::pair<std::string, std::string>> m_replyHeaders;
  bool m_failed = false;
  Error m_failure = Error::Other;
};

class WinInetConnection final : public Connection {
 public:
  WinInetConnection(std::shared_ptr<Handle> handle, bool secure) : m_handle(std::move(handle)), m_secure(secure) {}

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
    // only end a helper that was given up on.
    const auto late = static_cast<DWORD>((limits.header + limits.stallWindow).count());
    SetTimeoutOption(request, INTERNET_OPTION_CONNECT_TIMEOUT, static_cast<DWORD>(limits.connect.count()));
    SetTimeoutOption(request, INTERNET_OPTION_SEND_TIMEOUT, late);
    SetTimeoutOption(request, INTERNET_OPTION_RECEIVE_TIMEOUT, late);
    return std::make_unique<WinInetRequest>(std::move(owned), limits, control);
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
    return std::make_unique<WinInetConnection>(std::make_shared<Handle>(connection, m_handle), secure);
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
