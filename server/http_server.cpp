#include "server/http_server.h"

#include <microhttpd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr std::string_view kScriptPath = "/web/update.php";
constexpr std::string_view kFormType = "application/x-www-form-urlencoded";
// Clients send a few hundred bytes of parameters; anything far beyond is not one of them.
constexpr std::size_t kMaxBodyBytes = 8192;
constexpr unsigned kConnectionTimeoutSeconds = 60;
constexpr unsigned kConnectionLimit = 1000;

// The parameters the script knows; others are ignored.
constexpr std::string_view kKnownParameters[] = {"get", "game", "platform", "dir", "filename"};

bool IsKnownParameter(std::string_view key) {
  return std::find(std::begin(kKnownParameters), std::end(kKnownParameters), key) != std::end(kKnownParameters);
}

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(text[i]) != lower(prefix[i])) return false;
  }
  return true;
}

struct PostProcessorDeleter {
  void operator()(MHD_PostProcessor* processor) const { MHD_destroy_post_processor(processor); }
};

// Everything known about one request between libmicrohttpd's calls; freed when it completes.
struct RequestState {
  bool answered = false;  // a response was queued before the body arrived
  std::vector<std::pair<std::string, std::string>> bodyValues;  // decoded, in arrival order
  // After bodyValues: destroying the processor flushes a pending value into them.
  std::unique_ptr<MHD_PostProcessor, PostProcessorDeleter> form;
  std::size_t bodyBytes = 0;
  bool bodyTooLarge = false;
  bool bodyMalformed = false;
};

// Parameters merged from the query and the form body. The client sends the same text in both;
// one name with two different values is ambiguous and refused.
class Parameters {
 public:
  void Add(std::string_view key, std::string_view value) {
    if (!IsKnownParameter(key)) return;
    const auto [found, inserted] = m_values.emplace(std::string(key), std::string(value));
    if (!inserted && found->second != value) m_conflict = true;
  }
  bool Conflict() const { return m_conflict; }
  const std::string* Find(const std::string& key) const {
    const auto found = m_values.find(key);
    return found == m_values.end() ? nullptr : &found->second;
  }

 private:
  std::map<std::string, std::string> m_values;
  bool m_conflict = false;
};

MHD_Result AddQueryValue(void* cls, MHD_ValueKind, const char* key, size_t keySize, const char* value,
                         size_t valueSize) {
  auto* parameters = static_cast<Parameters*>(cls);
  parameters->Add(std::string_view(key, keySize), value ? std::string_view(value, valueSize) : std::string_view());
  return MHD_YES;
}

MHD_Result AddFormValue(void* cls, MHD_ValueKind, const char* key, const char*, const char*, const char*,
                        const char* data, uint64_t offset, size_t size) {
  auto* state = static_cast<RequestState*>(cls);
  const std::string_view chunk = data ? std::string_view(data, size) : std::string_view();
  // A long value arrives in pieces; offset 0 starts a new one.
  if (offset == 0 || state->bodyValues.empty() || state->bodyValues.back().first != key) {
    state->bodyValues.emplace_back(key ? key : "", std::string(chunk));
  } else {
    state->bodyValues.back().second.append(chunk);
  }
  return MHD_YES;
}

// Queues `response` (and releases our reference). Nothing is cacheable: a file's content changes
// with each version of the game under the same name.
MHD_Result Send(MHD_Connection* connection, unsigned status, MHD_Response* response) {
  if (!response) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache");
  const MHD_Result result = MHD_queue_response(connection, status, response);
  MHD_destroy_response(response);
  return result;
}

MHD_Result SendText(MHD_Connection* connection, unsigned status, const std::string& body) {
  MHD_Response* response =
      MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (!response) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain");
  return Send(connection, status, response);
}

MHD_Result SendError(MHD_Connection* connection, unsigned status) {
  const char* reason = "Error";
  switch (status) {
    case MHD_HTTP_BAD_REQUEST: reason = "Bad Request"; break;
    case MHD_HTTP_FORBIDDEN: reason = "Forbidden"; break;
    case MHD_HTTP_NOT_FOUND: reason = "Not Found"; break;
    case MHD_HTTP_CONTENT_TOO_LARGE: reason = "Content Too Large"; break;
    case MHD_HTTP_INTERNAL_SERVER_ERROR: reason = "Internal Server Error"; break;
    default: break;
  }
  return SendText(connection, status, std::to_string(status) + " " + reason + "\n");
}

MHD_Result SendMethodNotAllowed(MHD_Connection* connection) {
  const std::string body = "405 Method Not Allowed\n";
  MHD_Response* response =
      MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (!response) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain");
  MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD, POST");
  return Send(connection, MHD_HTTP_METHOD_NOT_ALLOWED, response);
}

unsigned StatusOf(LookupStatus status) {
  switch (status) {
    case LookupStatus::Ok: return MHD_HTTP_OK;
    case LookupStatus::NotFound: return MHD_HTTP_NOT_FOUND;
    case LookupStatus::BadRequest: return MHD_HTTP_BAD_REQUEST;
    case LookupStatus::Denied: return MHD_HTTP_FORBIDDEN;
    case LookupStatus::Failed: break;
  }
  return MHD_HTTP_INTERNAL_SERVER_ERROR;
}

void ReleaseBody(void* body) { delete static_cast<std::shared_ptr<const std::string>*>(body); }

// One response per listing version, queued to every request that asks for that version (about a
// third more listings a second than a response made per request): the response holds the body,
// and libmicrohttpd counts who still sends it.
std::shared_ptr<void> PrepareListing(const std::shared_ptr<const std::string>& body) {
  auto* holder = new std::shared_ptr<const std::string>(body);
  // The buffer is only read; the library's signature predates const.
  MHD_Response* response = MHD_create_response_from_buffer_with_free_callback_cls(
      body->size(), const_cast<char*>(body->data()), &ReleaseBody, holder);
  if (!response) {
    delete holder;
    return nullptr;
  }
  if (MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain") != MHD_YES ||
      MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache") != MHD_YES) {
    MHD_destroy_response(response);
    return nullptr;
  }
  return std::shared_ptr<void>(response, [](void* shared) { MHD_destroy_response(static_cast<MHD_Response*>(shared)); });
}

MHD_Result AnswerListing(MHD_Connection* connection, ListingCache& listings, const std::string& game,
                         const std::string& platform) {
  const std::shared_ptr<const RenderedListing> listing = listings.Get(game, platform);
  if (listing->status != LookupStatus::Ok) return SendError(connection, StatusOf(listing->status));
  if (listing->prepared)
    return MHD_queue_response(connection, MHD_HTTP_OK, static_cast<MHD_Response*>(listing->prepared.get()));
  return SendText(connection, MHD_HTTP_OK, *listing->body);
}

MHD_Result AnswerFile(MHD_Connection* connection, GameCatalog& catalog, const Parameters& parameters) {
  const std::string* game = parameters.Find("game");
  const std::string* platform = parameters.Find("platform");
  const std::string* dir = parameters.Find("dir");
  const std::string* fileName = parameters.Find("filename");
  if (!game || !platform || !dir || !fileName) return SendError(connection, MHD_HTTP_BAD_REQUEST);
  UniqueFd fd;
  std::uint64_t size = 0;
  const LookupStatus status = catalog.OpenFile(*game, *platform, *dir, *fileName, fd, size);
  if (status != LookupStatus::Ok) return SendError(connection, StatusOf(status));
  // The descriptor goes to libmicrohttpd, which sends it with sendfile and closes it.
  MHD_Response* response = MHD_create_response_from_fd64(size, fd.Get());
  if (!response) return SendError(connection, MHD_HTTP_INTERNAL_SERVER_ERROR);
  fd.Release();
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "application/octet-stream");
  return Send(connection, MHD_HTTP_OK, response);
}

MHD_Result Answer(MHD_Connection* connection, HttpServer& server, RequestState& state) {
  if (state.bodyTooLarge) return SendError(connection, MHD_HTTP_CONTENT_TOO_LARGE);
  if (state.form) {
    const bool complete = MHD_destroy_post_processor(state.form.release()) == MHD_YES;
    if (!complete) state.bodyMalformed = true;
  }
  if (state.bodyMalformed) return SendError(connection, MHD_HTTP_BAD_REQUEST);

  Parameters parameters;
  MHD_get_connection_values_n(connection, MHD_GET_ARGUMENT_KIND, &AddQueryValue, &parameters);
  for (const auto& [key, value] : state.bodyValues) parameters.Add(key, value);
  if (parameters.Conflict()) return SendError(connection, MHD_HTTP_BAD_REQUEST);

  if (const std::string* get = parameters.Find("get")) {
    if (*get != "1") return SendError(connection, MHD_HTTP_BAD_REQUEST);
    return AnswerFile(connection, server.Catalog(), parameters);
  }
  const std::string* game = parameters.Find("game");
  const std::string* platform = parameters.Find("platform");
  if (!game || !platform) return SendError(connection, MHD_HTTP_BAD_REQUEST);
  return AnswerListing(connection, server.Listings(), *game, *platform);
}

// First call of a request, with its headers: decides what can be decided before the body.
MHD_Result BeginRequest(MHD_Connection* connection, const char* url, const char* method, RequestState& state) {
  const std::string_view verb = method ? method : "";
  if (verb != MHD_HTTP_METHOD_GET && verb != MHD_HTTP_METHOD_HEAD && verb != MHD_HTTP_METHOD_POST) {
    state.answered = true;
    return SendMethodNotAllowed(connection);
  }
  if (!url || kScriptPath != url) {
    state.answered = true;
    return SendError(connection, MHD_HTTP_NOT_FOUND);
  }
  if (const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH)) {
    const std::string_view text(length);
    if (text.size() > 9 || std::strtoull(length, nullptr, 10) > kMaxBodyBytes) {
      state.answered = true;
      return SendError(connection, MHD_HTTP_CONTENT_TOO_LARGE);
    }
  }
  const char* type = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_TYPE);
  if (type && StartsWithIgnoringCase(type, kFormType)) {
    state.form.reset(MHD_create_post_processor(connection, 1024, &AddFormValue, &state));
  }
  return MHD_YES;
}

MHD_Result OnRequest(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
                     const char* uploadData, size_t* uploadDataSize, void** context) {
  try {
    auto& server = *static_cast<HttpServer*>(cls);
    auto* state = static_cast<RequestState*>(*context);
    if (!state) {
      state = new RequestState;
      *context = state;
      return BeginRequest(connection, url, method, *state);
    }
    if (*uploadDataSize != 0) {
      const std::size_t size = *uploadDataSize;
      *uploadDataSize = 0;
      if (state->answered || state->bodyTooLarge) return MHD_YES;
      state->bodyBytes += size;
      if (state->bodyBytes > kMaxBodyBytes) {
        state->bodyTooLarge = true;
        state->form.reset();
      } else if (state->form && MHD_post_process(state->form.get(), uploadData, size) != MHD_YES) {
        state->bodyMalformed = true;
        state->form.reset();
      }
      return MHD_YES;
    }
    if (state->answered) return MHD_YES;
    state->answered = true;
    return Answer(connection, server, *state);
  } catch (...) {
    // Out of memory or similar: drop the connection rather than let anything escape into C.
    return MHD_NO;
  }
}

void OnCompleted(void*, MHD_Connection*, void** context, MHD_RequestTerminationCode) {
  delete static_cast<RequestState*>(*context);
  *context = nullptr;
}

}  // namespace

void HttpServer::DaemonStopper::operator()(MHD_Daemon* daemon) const { MHD_stop_daemon(daemon); }

HttpServer::HttpServer(GameCatalog& catalog, TreeWatcher* watcher)
    : m_catalog(catalog), m_listings(catalog, watcher, &PrepareListing) {}

HttpServer::~HttpServer() { Stop(); }

bool HttpServer::Start(const ListenAddress& address, std::string& error) {
  // poll() rather than epoll: with epoll, libmicrohttpd 0.9.75 misses a peer that hangs up in the
  // middle of a body and holds the connection until the time-out; poll sees the hang-up at once.
  unsigned int flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | MHD_USE_ERROR_LOG;
  if (address.socket.ss_family == AF_INET6) flags |= MHD_USE_IPv6;
  if (!StartDaemon(flags, reinterpret_cast<const sockaddr*>(&address.socket))) {
    error = "cannot listen there (address in use or not available)";
    return false;
  }
  return true;
}

bool HttpServer::StartWithoutListening(std::string& error) {
  // ITC: a connection added from outside must wake the polling threads.
  if (!StartDaemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | MHD_USE_ERROR_LOG | MHD_USE_NO_LISTEN_SOCKET |
                       MHD_USE_ITC,
                   nullptr)) {
    error = "cannot start the HTTP daemon";
    return false;
  }
  return true;
}

bool HttpServer::StartDaemon(unsigned int flags, const sockaddr* address) {
  // A small pool rather than a thread per connection: per-connection threads send files in larger
  // pieces but answer listings at half the rate, and tie a thread to every idle player.
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
  m_daemon.reset(MHD_start_daemon(
      flags, 0, nullptr, nullptr, &OnRequest, this,
      MHD_OPTION_SOCK_ADDR, address,
      MHD_OPTION_THREAD_POOL_SIZE, threads,
      MHD_OPTION_CONNECTION_LIMIT, kConnectionLimit,
      MHD_OPTION_CONNECTION_TIMEOUT, kConnectionTimeoutSeconds,
      MHD_OPTION_LISTEN_BACKLOG_SIZE, 256u,
      MHD_OPTION_NOTIFY_COMPLETED, &OnCompleted, this,
      MHD_OPTION_END));
  return m_daemon != nullptr;
}

bool HttpServer::AddConnection(UniqueFd socket, const sockaddr* peer, socklen_t peerLength) {
  if (!m_daemon) return false;
  // From here libmicrohttpd owns the socket, and closes it on failure too.
  return MHD_add_connection(m_daemon.get(), socket.Release(), peer, peerLength) == MHD_YES;
}

std::uint16_t HttpServer::Port() const {
  if (!m_daemon) return 0;
  const MHD_DaemonInfo* info = MHD_get_daemon_info(m_daemon.get(), MHD_DAEMON_INFO_BIND_PORT);
  return info ? info->port : 0;
}

void HttpServer::Stop() { m_daemon.reset(); }
