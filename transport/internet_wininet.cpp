// The Internet client on WinInet, used synchronously. A read that may be cancelled runs its
// blocking InternetReadFile on the request's own reading thread while the caller waits in 100 ms
// slices and asks its cancel probe: neither closing the handle from another thread nor changing
// the receive time-out after the send ends a blocked read under every WinInet (Wine's included).
// A cancelled read leaves its thread to finish on its own (at the latest at the stall time-out);
// that thread holds the request handle and closes it on the way out.
#include <windows.h>
#include <wininet.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "common/text.h"
#include "transport/internet.h"

namespace internet {
namespace {

thread_local Error t_lastError = Error::None;

std::atomic<long> g_connectTimeoutMs{30000};
std::atomic<long> g_stallTimeoutMs{60000};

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

class WinInetRequest final : public Request {
 public:
  explicit WinInetRequest(std::shared_ptr<Handle> handle) : m_handle(std::move(handle)) {}

  bool Send(std::string_view headers, std::string_view body) override {
    const std::wstring wideHeaders = ToWide(headers);
    const BOOL sent = HttpSendRequestW(
        m_handle->get(), wideHeaders.empty() ? nullptr : wideHeaders.c_str(),
        static_cast<DWORD>(wideHeaders.size()), body.data() ? const_cast<char*>(body.data()) : nullptr,
        static_cast<DWORD>(body.size()));
    if (!sent) return FailWithLastError();

    wchar_t text[32] = {};
    DWORD size = sizeof(text);
    if (HttpQueryInfoW(m_handle->get(), HTTP_QUERY_CONTENT_LENGTH, text, &size, nullptr)) {
      // As text: the numeric form of the query holds only 32 bits.
      std::uint64_t length = 0;
      int digits = 0;
      for (const wchar_t* c = text; *c >= L'0' && *c <= L'9' && digits < 20; ++c, ++digits) {
        length = length * 10 + static_cast<unsigned>(*c - L'0');
      }
      if (digits > 0 && digits < 20) {
        m_hasLength = true;
        m_contentLength = length;
      }
    }
    return true;
  }

  bool QueryContentLength(std::uint64_t& length) override {
    if (!m_hasLength) {
      SetLastError(Error::Other);
      return false;
    }
    length = m_contentLength;
    return true;
  }

  bool Read(void* buffer, std::uint32_t size, std::uint32_t& received, const CancelProbe& cancel) override {
    received = 0;
    if (m_failed) {
      SetLastError(m_failure);
      return false;
    }
    DWORD wanted = size;
    if (m_hasLength) {
      if (m_delivered >= m_contentLength) return true;  // bytes past the announced length are dropped
      wanted = static_cast<DWORD>(std::min<std::uint64_t>(size, m_contentLength - m_delivered));
    }
    DWORD count = 0;
    BOOL ok = FALSE;
    DWORD error = 0;
    if (!cancel) {
      ok = ReadAvailable(m_handle->get(), buffer, wanted, count);
      error = ok ? 0 : ::GetLastError();
    } else if (!ReadOnThread(buffer, wanted, cancel, ok, count, error)) {
      return Fail(Error::Cancelled);
    }
    if (!ok) return Fail(ErrorOf(error));
    if (count == 0 && m_hasLength && m_delivered < m_contentLength) {
      // The connection ended before the announced length: a cut reply, not a complete one.
      return Fail(Error::Other);
    }
    m_delivered += count;
    received = count;
    return true;
  }

  ~WinInetRequest() override {
    if (!m_reader) return;
    // A reading thread still blocked in a read closes the handle when it returns.
    {
      std::lock_guard<std::mutex> lock(m_reader->mutex);
      m_reader->quit = true;
    }
    m_reader->wake.notify_all();
    m_readerThread.detach();
  }

 private:
  // Shared by the caller and the request's reading thread.
  struct Reader {
    std::mutex mutex;  // guards every field below
    std::condition_variable wake;
    std::shared_ptr<Handle> handle;
    bool requested = false;  // a read is asked for and not yet done
    bool quit = false;       // the request is gone or the read was cancelled
    DWORD wanted = 0;
    std::vector<char> data;  // the thread's own buffer: it may outlive the caller's
    BOOL ok = FALSE;
    DWORD count = 0;
    DWORD error = 0;
  };

  static void ReaderLoop(std::shared_ptr<Reader> reader) {
    std::unique_lock<std::mutex> lock(reader->mutex);
    for (;;) {
      reader->wake.wait(lock, [&] { return reader->requested || reader->quit; });
      if (reader->quit) return;
      const DWORD wanted = reader->wanted;
      lock.unlock();
      DWORD count = 0;
      const BOOL ok = ReadAvailable(reader->handle->get(), reader->data.data(), wanted, count);
      const DWORD error = ok ? 0 : ::GetLastError();
      lock.lock();
      reader->ok = ok;
      reader->count = count;
      reader->error = error;
      reader->requested = false;
      reader->wake.notify_all();
    }
  }

  // False when the probe cancelled the read before it ended.
  bool ReadOnThread(void* buffer, DWORD wanted, const CancelProbe& cancel, BOOL& ok, DWORD& count, DWORD& error) {
    if (!m_reader) {
      try {
        auto reader = std::make_shared<Reader>();
        reader->handle = m_handle;
        reader->data.resize(wanted);
        m_readerThread = std::thread(ReaderLoop, reader);
        m_reader = std::move(reader);
      } catch (...) {
        // No thread (or no memory) for the read: it fails like any other read.
        ok = FALSE;
        count = 0;
        error = ERROR_NOT_ENOUGH_MEMORY;
        return true;
      }
    }
    std::unique_lock<std::mutex> lock(m_reader->mutex);
    if (m_reader->data.size() < wanted) m_reader->data.resize(wanted);
    m_reader->wanted = wanted;
    m_reader->requested = true;
    m_reader->wake.notify_all();
    while (!m_reader->wake.wait_for(lock, kWaitSlice, [&] { return !m_reader->requested; })) {
      lock.unlock();
      const bool cancelled = cancel();
      lock.lock();
      if (cancelled && m_reader->requested) {
        m_reader->quit = true;
        return false;
      }
    }
    ok = m_reader->ok;
    count = m_reader->count;
    error = m_reader->error;
    if (ok) std::memcpy(buffer, m_reader->data.data(), count);
    return true;
  }

  bool Fail(Error error) {
    m_failed = true;
    m_failure = error;
    SetLastError(error);
    return false;
  }

  std::shared_ptr<Handle> m_handle;
  std::shared_ptr<Reader> m_reader;
  std::thread m_readerThread;
  bool m_hasLength = false;
  std::uint64_t m_contentLength = 0;
  std::uint64_t m_delivered = 0;
  bool m_failed = false;
  Error m_failure = Error::Other;
};

class WinInetConnection final : public Connection {
 public:
  WinInetConnection(std::shared_ptr<Handle> handle, bool secure) : m_handle(std::move(handle)), m_secure(secure) {}

  std::unique_ptr<Request> OpenRequest(const std::string& verb, const std::string& objectPath,
                                       const std::string& acceptType, std::uint32_t context) override {
    const std::wstring wideVerb = ToWide(verb);
    const std::wstring widePath = ToWide(objectPath);
    const std::wstring wideAccept = ToWide(acceptType);
    const wchar_t* acceptTypes[] = {wideAccept.c_str(), nullptr};
    DWORD flags = INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_PRAGMA_NOCACHE;
    if (m_secure) flags |= INTERNET_FLAG_SECURE;
    HINTERNET request = HttpOpenRequestW(m_handle->get(), wideVerb.c_str(), widePath.c_str(), L"HTTP/1.0",
                                         nullptr, acceptTypes, flags, context);
    if (!request) {
      FailWithLastError();
      return nullptr;
    }
    auto owned = std::make_shared<Handle>(request, m_handle);
    // Waiting for the reply's headers and for each later read both may last the stall time.
    SetTimeoutOption(request, INTERNET_OPTION_CONNECT_TIMEOUT, static_cast<DWORD>(g_connectTimeoutMs.load()));
    SetTimeoutOption(request, INTERNET_OPTION_SEND_TIMEOUT, static_cast<DWORD>(g_stallTimeoutMs.load()));
    SetTimeoutOption(request, INTERNET_OPTION_RECEIVE_TIMEOUT, static_cast<DWORD>(g_stallTimeoutMs.load()));
    return std::make_unique<WinInetRequest>(std::move(owned));
  }

 private:
  std::shared_ptr<Handle> m_handle;
  bool m_secure;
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

void SetTimeouts(std::chrono::milliseconds connect, std::chrono::milliseconds stall) {
  g_connectTimeoutMs = static_cast<long>(connect.count());
  g_stallTimeoutMs = static_cast<long>(stall.count());
}

}  // namespace internet
