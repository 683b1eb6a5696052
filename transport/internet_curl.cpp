// The Internet client on libcurl. Each request owns one easy handle inside its own multi handle,
// so that the reply can be pulled a chunk at a time: the transfer only moves while a caller waits
// in Send or Read, and the write callback pauses it once a chunk is buffered.
//
// A persistent connection speaks HTTP/1.1 and lets its requests, each on its own thread, reuse
// each other's network connections through one share handle (the connection cache and the name
// look-ups), which every request keeps alive until its easy handle is gone.
//
// Every wait is a loop of 100 ms slices that asks the cancel probe and the limits in between:
// the header deadline while Send waits, the rate floor while Read waits.
//
// Errors: CURLE_OPERATION_TIMEDOUT (the connect time-out), the header deadline and the rate floor
// are Error::TimedOut; CURLE_COULDNT_RESOLVE_HOST and CURLE_COULDNT_RESOLVE_PROXY are
// Error::NameNotResolved; CURLE_COULDNT_CONNECT is Error::Refused, Error::NoRoute or
// Error::CannotConnect by the system's error of the connect; CURLE_RECV_ERROR, CURLE_SEND_ERROR
// and CURLE_GOT_NOTHING (the peer reset or closed the connection before any reply) are
// Error::Reset; the cancel probe gives Error::Cancelled; every other code is Error::Other.
#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/ascii_case.h"
#include "common/text.h"
#include "transport/header_text.h"
#include "transport/internet.h"

namespace internet {
namespace {

thread_local Error t_lastError = Error::None;

// Bytes held for the reader before the transfer is paused.
constexpr std::size_t kBufferedLimit = 32 * 1024;
// Network connections a persistent connection's requests keep open for each other at most.
constexpr long kMaxSharedConnections = 16;
constexpr int kWaitSliceMs = 100;

bool GlobalInit() {
  // A function-local static is initialised once, even when threads race to it.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return initialised;
}

// What a connect that failed with the system's error `os` met.
Error ConnectError(long os) {
  switch (os) {
    case ECONNREFUSED:
      return Error::Refused;
    case ENETUNREACH:
    case EHOSTUNREACH:
      return Error::NoRoute;
    case ETIMEDOUT:
      return Error::TimedOut;
    default:
      return Error::CannotConnect;
  }
}

Error ErrorOf(CURLcode code, CURL* easy) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return Error::TimedOut;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Error::NameNotResolved;
    case CURLE_COULDNT_CONNECT: {
      long os = 0;
      if (curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os) != CURLE_OK) os = 0;
      return ConnectError(os);
    }
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
      return Error::Reset;
    default:
      return Error::Other;
  }
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct ShareDeleter {
  void operator()(CURLSH* share) const { curl_share_cleanup(share); }
};

// The network connections and name look-ups shared by the requests of one persistent connection,
// which libcurl uses from each request's thread under the locks below.
class Share {
 public:
  // Null when libcurl cannot make one; the requests then each connect on their own.
  static std::shared_ptr<Share> Create() {
    auto share = std::make_shared<Share>();
    share->m_handle.reset(curl_share_init());
    if (!share->m_handle) return nullptr;
    CURLSH* handle = share->m_handle.get();
    bool ok = curl_share_setopt(handle, CURLSHOPT_LOCKFUNC, &Share::Lock) == CURLSHE_OK;
    ok &= curl_share_setopt(handle, CURLSHOPT_UNLOCKFUNC, &Share::Unlock) == CURLSHE_OK;
    ok &= curl_share_setopt(handle, CURLSHOPT_USERDATA, share.get()) == CURLSHE_OK;
    ok &= curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) == CURLSHE_OK;
    ok &= curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK;
    return ok ? share : nullptr;
  }

  CURLSH* get() const { return m_handle.get(); }

 private:
  static std::mutex* LockOf(curl_lock_data data, void* user) {
    auto* self = static_cast<Share*>(user);
    const auto index = static_cast<std::size_t>(data);
    return index < self->m_locks.size() ? &self->m_locks[index] : &self->m_locks[CURL_LOCK_DATA_SHARE];
  }
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) { LockOf(data, user)->lock(); }
  static void Unlock(CURL*, curl_lock_data data, void* user) { LockOf(data, user)->unlock(); }

  // m_locks[d] guards libcurl's shared data d while one request's thread uses it:
  // CURL_LOCK_DATA_SHARE the share's own state, CURL_LOCK_DATA_DNS the name cache,
  // CURL_LOCK_DATA_CONNECT the cache of open connections. Every other kind (none is shared) falls
  // back to the share's own lock.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> m_locks;
  std::unique_ptr<CURLSH, ShareDeleter> m_handle;
};

struct Target {
  std::string host;
  std::uint16_t port = 80;
  bool secure = false;
  std::string agent;
  std::shared_ptr<Share> share;  // set for a persistent connection's requests
  bool persistent = false;
};

class CurlRequest final : public Request {
 public:
  CurlRequest(Target target, const std::string& verb, const std::string& objectPath,
              const std::string& acceptType, const TransferControl& control)
      : m_target(std::move(target)),
        m_verb(verb),
        m_objectPath(objectPath),
        m_accept(acceptType),
        m_limits(CurrentTransferLimits()),
        m_cancel(control.cancel),
        m_floor(control.floor ? control.floor : std::make_shared<RateFloor>(m_limits)) {}

  ~CurlRequest() override {
    // The easy handle leaves the multi handle before either is cleaned up.
    if (m_attached) curl_multi_remove_handle(m_multi.get(), m_easy.get());
  }

  bool Init() {
    m_easy.reset(curl_easy_init());
    m_multi.reset(curl_multi_init());
    if (!m_easy || !m_multi) return false;
    // A finished transfer hands its network connection back to the share, and libcurl closes the
    // oldest idle one once the cache holds more than its multi handle allows (four per transfer:
    // four here). With more requests in flight than that, every connection handed back would be
    // closed at once and none reused.
    if (m_target.persistent) curl_multi_setopt(m_multi.get(), CURLMOPT_MAXCONNECTS, kMaxSharedConnections);
    return true;
  }

  bool Send(std::string_view headers, std::string_view body) override {
    if (m_attached) return Fail(Error::Other);
    if (!Configure(headers, body)) return Fail(Error::Other);
    if (curl_multi_add_handle(m_multi.get(), m_easy.get()) != CURLM_OK) return Fail(Error::Other);
    m_attached = true;
    const auto deadline = std::chrono::steady_clock::now() + m_limits.header;
    while (!m_headersDone && !m_done) {
      if (m_cancel && m_cancel()) return Latch(Error::Cancelled);
      if (std::chrono::steady_clock::now() >= deadline) return Latch(Error::TimedOut);
      if (!Drive()) return false;
    }
    if (!m_headersDone) {
      // The transfer ended before a reply arrived.
      return Fail(m_result == CURLE_OK ? Error::Other : ErrorOf(m_result, m_easy.get()));
    }
    return true;
  }

  bool QueryContentLength(std::uint64_t& length) override {
    if (!m_headersDone || !m_hasLength) return Fail(Error::Other);
    length = m_contentLength;
    return true;
  }

  int StatusCode() override { return m_headersDone ? m_status : 0; }

  std::optional<std::string> HeaderValue(std::string_view name) override {
    if (!m_headersDone) return std::nullopt;
    return FindHeaderValue(m_replyHeaders, name);
  }

  bool Read(void* buffer, std::uint32_t size, std::uint32_t& received) override {
    received = 0;
    if (!m_headersDone) return Fail(Error::Other);
    for (;;) {
      if (m_hasLength && m_delivered >= m_contentLength) {
        // Bytes past it are dropped.
        if (m_target.persistent) Settle();
        return true;
      }
      const std::size_t buffered = m_buffer.size() - m_bufferOffset;
      if (buffered > 0) {
        std::uint64_t count = std::min<std::uint64_t>(size, buffered);
        if (m_hasLength) count = std::min(count, m_contentLength - m_delivered);
        std::memcpy(buffer, m_buffer.data() + m_bufferOffset, static_cast<std::size_t>(count));
        m_bufferOffset += static_cast<std::size_t>(count);
        if (m_bufferOffset == m_buffer.size()) {
          m_buffer.clear();
          m_bufferOffset = 0;
        }
        m_delivered += count;
        received = static_cast<std::uint32_t>(count);
        return true;
      }
      if (m_failed) return Fail(m_failure);
      if (m_done) {
        if (m_result == CURLE_OK) return true;
        return Fail(ErrorOf(m_result, m_easy.get()));
      }
      if (m_paused) {
        // The buffer is drained: let the transfer deliver again (it may do so right here).
        m_paused = false;
        curl_easy_pause(m_easy.get(), CURLPAUSE_CONT);
        continue;
      }
      if (m_cancel && m_cancel()) return Latch(Error::Cancelled);
      if (m_floor->Stalled()) return Latch(Error::TimedOut);
      // Only time spent waiting here counts for the rate floor, not the caller's work between reads.
      const auto started = std::chrono::steady_clock::now();
      const bool driven = Drive();
      m_floor->Record(std::chrono::steady_clock::now() - started, m_unrecorded);
      m_unrecorded = 0;
      if (!driven) return false;
    }
  }

 private:
  static bool Fail(Error error) {
    SetLastError(error);
    return false;
  }

  // Fails this call and every later read of the request the same way.
  bool Latch(Error error) {
    m_failed = true;
    m_failure = error;
    return Fail(error);
  }

  // Lets libcurl finish a transfer whose body has been read in full, so that its network
  // connection goes back to the share for the next request instead of being closed. Bounded: a
  // transfer that does not finish at once is left to be closed with the request.
  void Settle() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitSliceMs);
    while (!m_done && !m_failed && std::chrono::steady_clock::now() < deadline) {
      if (m_cancel && m_cancel()) return;
      m_buffer.clear();
      m_bufferOffset = 0;
      if (m_paused) {
        m_paused = false;
        curl_easy_pause(m_easy.get(), CURLPAUSE_CONT);
      }
      if (!Drive()) return;
    }
  }

  // One step of the transfer: performs, and when that changed nothing waits up to one slice for
  // the network.
  bool Drive() {
    const bool headersBefore = m_headersDone;
    const std::size_t bufferedBefore = m_buffer.size() - m_bufferOffset;
    int running = 0;
    if (curl_multi_perform(m_multi.get(), &running) != CURLM_OK) return Latch(Error::Other);
    CollectResult();
    if (m_done || m_headersDone != headersBefore || m_buffer.size() - m_bufferOffset != bufferedBefore) {
      return true;
    }
    curl_multi_poll(m_multi.get(), nullptr, 0, kWaitSliceMs, nullptr);
    return true;
  }

  void CollectResult() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(m_multi.get(), &left)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == m_easy.get()) {
        m_done = true;
        m_result = message->data.result;
      }
    }
  }

  bool Configure(std::string_view headers, std::string_view body) {
    CURL* easy = m_easy.get();
    std::string host = m_target.host;
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    m_url = (m_target.secure ? "https://" : "http://") + host + ":" + std::to_string(m_target.port) +
            m_objectPath;

    // Our own header lines; an empty "Expect:" keeps libcurl from adding one.
    std::vector<std::string> lines = {"Accept: " + m_accept, "Pragma: no-cache",
                                      "Cache-Control: no-cache", "Expect:"};
    while (!headers.empty()) {
      const auto end = headers.find("\r\n");
      const auto line = headers.substr(0, end);
      if (!line.empty()) lines.emplace_back(line);
      if (end == std::string_view::npos) break;
      headers.remove_prefix(end + 2);
    }
    for (const auto& line : lines) {
      curl_slist* appended = curl_slist_append(m_headers.get(), line.c_str());
      if (!appended) return false;
      m_headers.release();
      m_headers.reset(appended);
    }
    m_body.assign(body.data(), body.size());

    bool ok = curl_easy_setopt(easy, CURLOPT_URL, m_url.c_str()) == CURLE_OK;
    ok &= curl_easy_setopt(easy, CURLOPT_HTTP_VERSION,
                           m_target.persistent ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_1_0) == CURLE_OK;
    if (m_target.persistent && m_target.share) {
      ok &= curl_easy_setopt(easy, CURLOPT_SHARE, m_target.share->get()) == CURLE_OK;
    }
    ok &= curl_easy_setopt(easy, CURLOPT_USERAGENT, m_target.agent.c_str()) == CURLE_OK;
    ok &= curl_easy_setopt(easy, CURLOPT_HTTPHEADER, m_headers.get()) == CURLE_OK;
    ok &= curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
    ok &= curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_limits.connect.count())) == CURLE_OK;
    // A publisher with a private certificate authority names its certificate file, and then only
    // that file is trusted, not the system's certificate folder beside it; without it libcurl
    // trusts the system's store.
    if (const char* caFile = std::getenv("KESTRUNE_CA_FILE"); caFile && *caFile) {
      ok &= curl_easy_setopt(easy, CURLOPT_CAINFO, caFile) == CURLE_OK;
      ok &= curl_easy_setopt(easy, CURLOPT_CAPATH, static_cast<char*>(nullptr)) == CURLE_OK;
    }
    // Through a proxy, an https request first gets the proxy's own "200 Connection established";
    // read as the server's reply it would end Send before the real headers (and their length).
    ok &= curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK;
    // Redirects are followed, as WinInet does, but only to http and https.
    ok &= curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK;
    ok &= curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L) == CURLE_OK;
    ok &= curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK;
    ok &= curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &CurlRequest::OnHeader) == CURLE_OK;
    ok &= curl_easy_setopt(easy, CURLOPT_HEADERDATA, this) == CURLE_OK;
    ok &= curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CurlRequest::OnData) == CURLE_OK;
    ok &= curl_easy_setopt(easy, CURLOPT_WRITEDATA, this) == CURLE_OK;
    if (m_body.empty() && body.data() == nullptr) {
      ok &= curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L) == CURLE_OK;
      if (m_verb != "GET") ok &= curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, m_verb.c_str()) == CURLE_OK;
    } else {
      ok &= curl_easy_setopt(easy, CURLOPT_POSTFIELDS, m_body.data()) == CURLE_OK;
      ok &= curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(m_body.size())) == CURLE_OK;
      // A GET may carry the query as a form body too.
      if (m_verb != "POST") ok &= curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, m_verb.c_str()) == CURLE_OK;
    }
    return ok;
  }

  static size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<CurlRequest*>(user);
    const std::string_view line(data, size * count);
    if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
      // A new reply (after an interim one) starts over.
      self->m_hasLength = false;
      self->m_contentLength = 0;
      self->m_redirected = false;
      self->m_replyHeaders.clear();
      const auto space = line.find(' ');
      self->m_status = space == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
    } else if (line == "\r\n" || line == "\n") {
      // A redirect's headers end in another request, whose reply is the one that counts.
      if (self->m_status >= 200 && !self->m_redirected) self->m_headersDone = true;
    } else if (self->m_headersDone) {
      // Trailers after a chunked body: not headers of the reply.
    } else {
      AddHeaderLine(self->m_replyHeaders, line);
      if (self->m_status >= 300 && self->m_status < 400 && StartsWithIgnoringCase(line, "location:"))
        self->m_redirected = true;
      static constexpr std::string_view kName = "content-length:";
      if (StartsWithIgnoringCase(line, kName)) self->ParseContentLength(line.substr(kName.size()));
    }
    return size * count;
  }

  // A header line that is the field's name and something more, in any letter case.
  static bool StartsWithIgnoringCase(std::string_view line, std::string_view prefix) {
    return line.size() > prefix.size() && StartsWithIgnoringAsciiCase(line, prefix);
  }

  void ParseContentLength(std::string_view value) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    std::uint64_t length = 0;
    std::size_t digits = 0;
    while (digits < value.size() && value[digits] >= '0' && value[digits] <= '9') {
      if (length > (UINT64_MAX - 9) / 10) return;
      length = length * 10 + static_cast<unsigned>(value[digits] - '0');
      ++digits;
    }
    // A length of 2^63 or more fits no file size: the reply announced nothing usable.
    if (digits == 0 || length > static_cast<std::uint64_t>(INT64_MAX)) return;
    m_hasLength = true;
    m_contentLength = length;
  }

  static size_t OnData(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<CurlRequest*>(user);
    const size_t bytes = size * count;
    if (self->m_buffer.size() - self->m_bufferOffset >= kBufferedLimit) {
      self->m_paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    self->m_unrecorded += bytes;
    if (self->m_bufferOffset > 0) {
      self->m_buffer.erase(0, self->m_bufferOffset);
      self->m_bufferOffset = 0;
    }
    self->m_buffer.append(data, bytes);
    return bytes;
  }

  Target m_target;
  std::string m_verb;
  std::string m_objectPath;
  std::string m_accept;
  const TransferLimits m_limits;
  const CancelProbe m_cancel;
  const std::shared_ptr<RateFloor> m_floor;
  std::uint64_t m_unrecorded = 0;  // body bytes received and not yet recorded for the rate floor
  std::string m_url;
  std::string m_body;
  // Destroyed in reverse order: the easy handle first, then its multi handle, then the header
  // list, and the share (held in m_target) only after all of them.
  std::unique_ptr<curl_slist, ListDeleter> m_headers;
  std::unique_ptr<CURLM, MultiDeleter> m_multi;
  std::unique_ptr<CURL, EasyDeleter> m_easy;
  bool m_attached = false;

  std::string m_buffer;  // reply bytes received and not yet read
  std::size_t m_bufferOffset = 0;
  bool m_paused = false;
  bool m_headersDone = false;
  int m_status = 0;
  bool m_redirected = false;  // the reply being read is a redirect that libcurl will follow
  HeaderFields m_replyHeaders;  // of the reply being read
  bool m_hasLength = false;
  std::uint64_t m_contentLength = 0;
  std::uint64_t m_delivered = 0;
  bool m_done = false;
  CURLcode m_result = CURLE_OK;
  bool m_failed = false;
  Error m_failure = Error::Other;
};

class CurlConnection final : public Connection {
 public:
  explicit CurlConnection(Target target) : m_target(std::move(target)), m_share(Share::Create()) {}

  std::unique_ptr<Request> OpenRequest(const std::string& verb, const std::string& objectPath,
                                       const std::string& acceptType, std::uint32_t,
                                       const TransferControl& control) override {
    Target target = m_target;
    if (m_persistent.load()) {
      target.persistent = true;
      target.share = m_share;
    }
    auto request = std::make_unique<CurlRequest>(std::move(target), verb, objectPath, acceptType, control);
    if (!request->Init()) {
      SetLastError(Error::Other);
      return nullptr;
    }
    return request;
  }

  void SetPersistent(bool persistent) override { m_persistent.store(persistent); }

 private:
  const Target m_target;
  const std::shared_ptr<Share> m_share;  // null when libcurl could not make one
  std::atomic<bool> m_persistent{false};
};

class CurlSession final : public Session {
 public:
  explicit CurlSession(std::string agent) : m_agent(std::move(agent)) {}

  std::unique_ptr<Connection> Connect(const std::wstring& host, std::uint16_t port, bool secure,
                                      std::uint32_t) override {
    if (host.empty()) {
      SetLastError(Error::Other);
      return nullptr;
    }
    return std::make_unique<CurlConnection>(Target{ToNarrow(host), port, secure, m_agent, nullptr, false});
  }

 private:
  std::string m_agent;
};

}  // namespace

Error LastError() { return t_lastError; }
void SetLastError(Error error) { t_lastError = error; }

std::unique_ptr<Session> OpenSession(const std::wstring& agent) {
  if (!GlobalInit()) {
    SetLastError(Error::Other);
    return nullptr;
  }
  return std::make_unique<CurlSession>(ToNarrow(agent));
}

}  // namespace internet
