#include "server/http_server.h"

#include "server/file_reply.h"
#include "server/pack_layout.h"
#include "server/reply_body.h"
#include "common/ascii_case.h"
#include "common/file_identity_posix.h"
#include "protocol/packed_listing.h"
#include "protocol/protocol_limits.h"
#include "protocol/query_encoding.h"

#include <microhttpd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr std::string_view kFormType = "application/x-www-form-urlencoded";
// Clients send a few hundred bytes of parameters; anything far beyond is not one of them.
constexpr std::size_t kMaxBodyBytes = 8192;
constexpr unsigned kConnectionTimeoutSeconds = 60;
constexpr unsigned kConnectionLimit = 1000;
// Each connection's memory for its request line, headers and parsed parameters: every request a
// client sends fits many times over, and one far beyond it is answered 414 or 431. Larger costs
// throughput, as the library clears it for every request on a kept-alive connection (128 KiB
// halved the listings answered per second).
constexpr std::size_t kConnectionMemoryBytes = 32 * 1024;

struct PostProcessorDeleter {
  void operator()(MHD_PostProcessor* processor) const { MHD_destroy_post_processor(processor); }
};

// Everything known about one request between libmicrohttpd's calls; freed when it completes.
struct RequestState {
  // Destroying the form processor flushes a value still pending (a body cut short by a hang-up)
  // into bodyValues: the processor goes first, explicitly, whatever the member order.
  ~RequestState() { form.reset(); }

  bool begun = false;     // the handler has seen the request's headers
  bool answered = false;  // a response was queued before the body arrived
  // For the request log.
  std::string target;     // the request target as it came, query included
  const char* targetStart = nullptr;  // libmicrohttpd's copy of it, valid until the handler's first call
  bool heldNul = false;               // the target held a NUL byte, which libmicrohttpd cuts it at
  std::string requestLine;
  std::string referer;
  std::string userAgent;
  bool head = false;
  std::uint64_t replyBytes = 0;                         // body length of the reply queued
  std::shared_ptr<std::atomic<std::uint64_t>> fileSent;  // bytes of a file handed out so far
  std::vector<std::pair<std::string, std::string>> bodyValues;  // decoded, in arrival order
  // Declared after bodyValues, which its callback writes to, so it is also destroyed first.
  std::unique_ptr<MHD_PostProcessor, PostProcessorDeleter> form;
  std::size_t bodyBytes = 0;
  bool bodyTooLarge = false;
  bool bodyMalformed = false;
  std::optional<unsigned> busyFor;  // the forwarded client must wait so many seconds (503)
};

MHD_Result AddQueryValue(void* cls, MHD_ValueKind, const char* key, size_t keySize, const char* value,
                         size_t valueSize) {
  auto* parameters = static_cast<ScriptQuery*>(cls);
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

// Listings and errors change with every publish and carry no validator: never stored.
constexpr const char* kUncached = "no-store";
// A file's bytes change under the same name from one release to the next: shared caches may keep
// them but must ask again each time, which ETag and Last-Modified make cheap.
constexpr const char* kRevalidate = "public, no-cache";
// A pack's ID names its bytes: they never change.
constexpr const char* kImmutable = "public, max-age=31536000, immutable";

// Queues `response` (and releases our reference).
MHD_Result Send(MHD_Connection* connection, RequestState& state, unsigned status, MHD_Response* response,
                std::uint64_t bodyBytes, const char* cacheControl = kUncached) {
  if (!response) return MHD_NO;
  state.replyBytes = state.head ? 0 : bodyBytes;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, cacheControl);
  const MHD_Result result = MHD_queue_response(connection, status, response);
  MHD_destroy_response(response);
  return result;
}

MHD_Result SendText(MHD_Connection* connection, RequestState& state, unsigned status, const std::string& body) {
  MHD_Response* response =
      MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (!response) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain");
  return Send(connection, state, status, response, body.size());
}

MHD_Result SendError(MHD_Connection* connection, RequestState& state, unsigned status) {
  const char* reason = "Error";
  switch (status) {
    case MHD_HTTP_BAD_REQUEST: reason = "Bad Request"; break;
    case MHD_HTTP_FORBIDDEN: reason = "Forbidden"; break;
    case MHD_HTTP_NOT_FOUND: reason = "Not Found"; break;
    case MHD_HTTP_CONTENT_TOO_LARGE: reason = "Content Too Large"; break;
    case MHD_HTTP_INTERNAL_SERVER_ERROR: reason = "Internal Server Error"; break;
    case MHD_HTTP_SERVICE_UNAVAILABLE: reason = "Service Unavailable"; break;
    default: break;
  }
  return SendText(connection, state, status, std::to_string(status) + " " + reason + "\n");
}

MHD_Result SendBusy(MHD_Connection* connection, RequestState& state, unsigned retryAfterSeconds) {
  const std::string body = "503 Service Unavailable: too many requests, try again later\n";
  MHD_Response* response =
      MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (!response) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain");
  MHD_add_response_header(response, MHD_HTTP_HEADER_RETRY_AFTER, std::to_string(retryAfterSeconds).c_str());
  return Send(connection, state, MHD_HTTP_SERVICE_UNAVAILABLE, response, body.size());
}

MHD_Result SendMethodNotAllowed(MHD_Connection* connection, RequestState& state) {
  const std::string body = "405 Method Not Allowed\n";
  MHD_Response* response =
      MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (!response) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain");
  MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD, POST");
  return Send(connection, state, MHD_HTTP_METHOD_NOT_ALLOWED, response, body.size());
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
      MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, kUncached) != MHD_YES) {
    MHD_destroy_response(response);
    return nullptr;
  }
  return std::shared_ptr<void>(response, [](void* shared) { MHD_destroy_response(static_cast<MHD_Response*>(shared)); });
}

MHD_Result AnswerListing(MHD_Connection* connection, RequestState& state, ListingCache& listings,
                         const ScriptRequest& request) {
  const std::string& game = request.game;
  const std::string& platform = request.platform;
  // Clients without the capability read at most kListingCapacity bytes: the classic listing, or
  // what points them to a newer Updater.
  const bool full = request.form->capability != 0;
  const std::shared_ptr<const RenderedListing> listing =
      full ? listings.GetExtended(game, platform, *request.form) : listings.Get(game, platform);
  if (listing->status != LookupStatus::Ok) return SendError(connection, state, StatusOf(listing->status));
  const std::shared_ptr<void>& prepared = full ? listing->prepared : listing->earlierPrepared;
  const std::string& body = full ? *listing->body : *listing->earlierBody;
  if (prepared) {
    state.replyBytes = state.head ? 0 : body.size();
    return MHD_queue_response(connection, MHD_HTTP_OK, static_cast<MHD_Response*>(prepared.get()));
  }
  return SendText(connection, state, MHD_HTTP_OK, body);
}

std::string HeaderValue(MHD_Connection* connection, const char* name) {
  const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
  return value ? value : "";
}

// A reply body on its way out through libmicrohttpd's content callback (server/reply_body.h).
struct ReplyStream {
  ReplyBody body;
  std::shared_ptr<std::atomic<std::uint64_t>> handedOut;  // for the request log
};

constexpr std::size_t kFileBlockBytes = 256 * 1024;

ssize_t ReadReplyStream(void* cls, uint64_t position, char* buffer, size_t capacity) {
  auto& stream = *static_cast<ReplyStream*>(cls);
  if (position >= stream.body.Size()) return MHD_CONTENT_READER_END_OF_STREAM;
  const std::optional<std::size_t> got = stream.body.Fill(position, buffer, capacity);
  if (!got || *got == 0) return MHD_CONTENT_READER_END_WITH_ERROR;
  stream.handedOut->fetch_add(*got, std::memory_order_relaxed);
  return static_cast<ssize_t>(*got);
}

void FreeReplyStream(void* cls) { delete static_cast<ReplyStream*>(cls); }

FileConditions ConditionsOf(MHD_Connection* connection) {
  FileConditions conditions;
  conditions.ifNoneMatch = HeaderValue(connection, MHD_HTTP_HEADER_IF_NONE_MATCH);
  conditions.ifModifiedSince = HeaderValue(connection, MHD_HTTP_HEADER_IF_MODIFIED_SINCE);
  conditions.range = HeaderValue(connection, MHD_HTTP_HEADER_RANGE);
  conditions.ifRange = HeaderValue(connection, MHD_HTTP_HEADER_IF_RANGE);
  return conditions;
}

// The reply `plan` makes of `version`, its bytes read from `source`: the whole, one range, a
// multipart body of several, or no body.
MHD_Result SendPlanned(MHD_Connection* connection, RequestState& state, const FileVersion& version,
                       const FilePlan& plan, std::unique_ptr<ByteSource> source, const char* cacheControl) {
  MHD_Response* response = nullptr;
  std::uint64_t bodyBytes = 0;
  if (plan.status == MHD_HTTP_OK || plan.status == MHD_HTTP_PARTIAL_CONTENT) {
    state.fileSent = std::make_shared<std::atomic<std::uint64_t>>(0);
    const std::string boundary = plan.parts.empty() ? std::string() : NewBoundary();
    auto* stream = plan.parts.empty()
                       ? new ReplyStream{ReplyBody(std::move(source), plan.offset, plan.length), state.fileSent}
                       : new ReplyStream{ReplyBody(std::move(source), plan.parts, version.size, boundary),
                                         state.fileSent};
    bodyBytes = stream->body.Size();
    response = MHD_create_response_from_callback(bodyBytes, kFileBlockBytes, &ReadReplyStream, stream,
                                                 &FreeReplyStream);
    if (!response) {
      delete stream;
      return SendError(connection, state, MHD_HTTP_INTERNAL_SERVER_ERROR);
    }
    const std::string type = plan.parts.empty() ? std::string(kPartType)
                                                : "multipart/byteranges; boundary=" + boundary;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type.c_str());
  } else {
    response = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
    if (!response) return SendError(connection, state, MHD_HTTP_INTERNAL_SERVER_ERROR);
  }
  if (!plan.contentRange.empty())
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_RANGE, plan.contentRange.c_str());
  MHD_add_response_header(response, MHD_HTTP_HEADER_ETAG, EntityTag(version.digest).c_str());
  if (version.modifiedSeconds)
    MHD_add_response_header(response, MHD_HTTP_HEADER_LAST_MODIFIED, HttpDate(*version.modifiedSeconds).c_str());
  MHD_add_response_header(response, MHD_HTTP_HEADER_ACCEPT_RANGES, "bytes");
  return Send(connection, state, plan.status, response, bodyBytes, cacheControl);
}

// Sends the open file `fd` (status `info`, entity tag from `digest`) as the request's headers ask:
// whole, ranges of it, or not at all.
MHD_Result SendOpenFile(MHD_Connection* connection, RequestState& state, UniqueFd fd, const struct stat& info,
                        const std::string& digest, const char* cacheControl) {
  FileVersion version;
  version.size = static_cast<std::uint64_t>(info.st_size);
  version.modifiedSeconds = info.st_mtim.tv_sec;
  version.digest = digest;
  const FilePlan plan = PlanFileReply(version, ConditionsOf(connection));
  return SendPlanned(connection, state, version, plan, std::make_unique<FileSource>(std::move(fd), IdentityOf(info)),
                     cacheControl);
}

// The pack of the listing=3 listing as it stands, when the request names it; any other ID is a
// pack of another version, which is never answered with these bytes.
MHD_Result AnswerPack(MHD_Connection* connection, RequestState& state, HttpServer& server,
                      const ScriptRequest& request) {
  const std::shared_ptr<const RenderedListing> listing =
      server.Listings().GetExtended(request.game, request.platform, kPackedForm);
  if (listing->status != LookupStatus::Ok) return SendError(connection, state, StatusOf(listing->status));
  const std::shared_ptr<const PackLayout>& pack = listing->pack;
  if (!pack || pack->id != request.packId) return SendError(connection, state, MHD_HTTP_NOT_FOUND);
  const FileVersion version{pack->size, std::nullopt, pack->id};
  const FilePlan plan = PlanFileReply(version, ConditionsOf(connection));
  return SendPlanned(connection, state, version, plan,
                     PackSource(server.Catalog(), request.game, request.platform, pack), kImmutable);
}

MHD_Result AnswerFile(MHD_Connection* connection, RequestState& state, GameCatalog& catalog,
                      const ScriptRequest& request) {
  UniqueFd fd;
  struct stat info {};
  const LookupStatus status = catalog.OpenFile(request.game, request.platform, request.dir, request.fileName, fd, info);
  if (status != LookupStatus::Ok) return SendError(connection, state, StatusOf(status));
  const auto digest = catalog.DigestOpenFile(request.game, request.platform, request.dir, request.fileName, fd.Get(), info);
  // Written to while it was digested: a release in progress; the client tries again later.
  if (!digest) return SendError(connection, state, MHD_HTTP_SERVICE_UNAVAILABLE);
  return SendOpenFile(connection, state, std::move(fd), info, *digest, kRevalidate);
}

// A chunk map, by its own SHA-256 as a listing named it; its entity tag is that digest, and the
// bytes of a digest never change.
MHD_Result AnswerMap(MHD_Connection* connection, RequestState& state, const MapStore* maps,
                     const ScriptRequest& request) {
  UniqueFd fd;
  struct stat info {};
  if (!maps || !maps->OpenMap(request.map, fd, info)) return SendError(connection, state, MHD_HTTP_NOT_FOUND);
  return SendOpenFile(connection, state, std::move(fd), info, Sha256ToHex(request.map), kImmutable);
}

MHD_Result Answer(MHD_Connection* connection, HttpServer& server, RequestState& state) {
  if (state.busyFor) return SendBusy(connection, state, *state.busyFor);
  if (state.bodyTooLarge) return SendError(connection, state, MHD_HTTP_CONTENT_TOO_LARGE);
  if (state.form) {
    const bool complete = MHD_destroy_post_processor(state.form.release()) == MHD_YES;
    if (!complete) state.bodyMalformed = true;
  }
  if (state.bodyMalformed) return SendError(connection, state, MHD_HTTP_BAD_REQUEST);

  // A root switched to a new release is served from this request on.
  server.Catalog().Root().Refresh();

  ScriptQuery parameters;
  MHD_get_connection_values_n(connection, MHD_GET_ARGUMENT_KIND, &AddQueryValue, &parameters);
  for (const auto& [key, value] : state.bodyValues) parameters.Add(key, value);
  const ScriptRequest request = parameters.Request();
  switch (request.kind) {
    case ScriptRequest::Kind::File:
      return AnswerFile(connection, state, server.Catalog(), request);
    case ScriptRequest::Kind::Listing:
      return AnswerListing(connection, state, server.Listings(), request);
    case ScriptRequest::Kind::Pack:
      return AnswerPack(connection, state, server, request);
    case ScriptRequest::Kind::Map:
      return AnswerMap(connection, state, server.Maps(), request);
    case ScriptRequest::Kind::Malformed:
      break;
  }
  return SendError(connection, state, MHD_HTTP_BAD_REQUEST);
}

// First call of a request, with its headers: decides what can be decided before the body.
// libmicrohttpd parses the request line in place and ends the target at a NUL byte, so the URL,
// the query and the target it logs lack what followed; yet it finds the version past that NUL, in
// the same buffer, and leaves the bytes after the NUL untouched. A gap between the end of the
// target it showed (`shown`, copied before it split the query in place) and the version is
// therefore what it hid: the whole target is returned, for the log, or nothing when none was hid.
std::optional<std::string> TargetPastANul(const std::string& shown, const char* target, const char* version) {
  if (!target || !version) return std::nullopt;
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(target);
  const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(version);
  // The version follows the target and one separator, inside one connection's buffer.
  if (end <= start || end - start > kConnectionMemoryBytes) return std::nullopt;
  const std::size_t length = static_cast<std::size_t>(end - start) - 1;
  if (shown.size() >= length) return std::nullopt;
  return shown + std::string(target + shown.size(), length - shown.size());
}

MHD_Result AddForwardedLine(void* cls, MHD_ValueKind, const char* key, const char* value) {
  if (key && value && EqualsIgnoringAsciiCase(key, "X-Forwarded-For")) {
    static_cast<std::vector<std::string_view>*>(cls)->emplace_back(value);
  }
  return MHD_YES;
}

// Behind a trusted proxy, the seconds the client it forwards must wait when it has made its
// share of requests; nothing when the request may go on.
std::optional<unsigned> ForwardedClientWaits(MHD_Connection* connection, HttpServer& server) {
  const MHD_ConnectionInfo* peer = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  const sockaddr* proxy = peer ? peer->client_addr : nullptr;
  if (!proxy || !server.Guard().Trusted(proxy)) return std::nullopt;
  std::vector<std::string_view> lines;
  MHD_get_connection_values(connection, MHD_HEADER_KIND, &AddForwardedLine, &lines);
  std::string client = ForwardedClient(lines);
  // Requests the proxy makes of its own (health checks) share one allowance.
  const bool forwarded = !client.empty();
  if (!forwarded) client = AddressText(proxy);
  const ForwardedLimit::Verdict verdict = server.Forwarded().Take(client, std::chrono::steady_clock::now());
  if (verdict.allowed) return std::nullopt;
  if (verdict.startsRefusing) {
    std::cerr << "note: " << (forwarded ? client + " behind " : std::string("requests without X-Forwarded-For from "))
              << AddressText(proxy) << " made more than " << server.Forwarded().PerSecond()
              << " requests a second: answered 503 until it slows down" << std::endl;
  }
  return verdict.retryAfterSeconds;
}

MHD_Result BeginRequest(MHD_Connection* connection, HttpServer& server, const char* url, const char* method,
                        RequestState& state) {
  // Answering the cut target would answer another request than the one sent.
  if (state.heldNul) {
    state.answered = true;
    return SendError(connection, state, MHD_HTTP_BAD_REQUEST);
  }
  // Answered once the request is whole: the library closes a connection answered before, and
  // this one is the proxy's, carrying other players.
  state.busyFor = ForwardedClientWaits(connection, server);
  if (state.busyFor) return MHD_YES;
  const std::string_view verb = method ? method : "";
  if (verb != MHD_HTTP_METHOD_GET && verb != MHD_HTTP_METHOD_HEAD && verb != MHD_HTTP_METHOD_POST) {
    state.answered = true;
    return SendMethodNotAllowed(connection, state);
  }
  if (!url || std::string_view(kScriptPath) != url) {
    state.answered = true;
    return SendError(connection, state, MHD_HTTP_NOT_FOUND);
  }
  if (const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH)) {
    const std::string_view text(length);
    if (text.size() > 9 || std::strtoull(length, nullptr, 10) > kMaxBodyBytes) {
      state.answered = true;
      return SendError(connection, state, MHD_HTTP_CONTENT_TOO_LARGE);
    }
  }
  const char* type = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_TYPE);
  if (type && StartsWithIgnoringAsciiCase(type, kFormType)) {
    state.form.reset(MHD_create_post_processor(connection, 1024, &AddFormValue, &state));
  }
  return MHD_YES;
}

MHD_Result OnRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                     const char* version, const char* uploadData, size_t* uploadDataSize, void** context) {
  try {
    auto& server = *static_cast<HttpServer*>(cls);
    auto* state = static_cast<RequestState*>(*context);
    if (!state) {
      // Every request gets its state when its target is logged; this is a safety net only.
      state = new RequestState;
      *context = state;
    }
    if (!state->begun) {
      state->begun = true;
      if (std::optional<std::string> whole = TargetPastANul(state->target, state->targetStart, version)) {
        state->target = std::move(*whole);
        state->heldNul = true;
      }
      state->targetStart = nullptr;
      state->requestLine = std::string(method ? method : "") + " " + state->target + " " + (version ? version : "");
      state->head = method && std::string_view(method) == MHD_HTTP_METHOD_HEAD;
      if (server.Log()) {
        state->referer = HeaderValue(connection, MHD_HTTP_HEADER_REFERER);
        state->userAgent = HeaderValue(connection, MHD_HTTP_HEADER_USER_AGENT);
      }
      return BeginRequest(connection, server, url, method, *state);
    }
    if (*uploadDataSize != 0) {
      const std::size_t size = *uploadDataSize;
      *uploadDataSize = 0;
      if (state->answered || state->bodyTooLarge || state->busyFor) return MHD_YES;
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
    server.Guard().RequestArrived(connection);
    if (state->answered) return MHD_YES;
    state->answered = true;
    return Answer(connection, server, *state);
  } catch (...) {
    // Out of memory or similar: drop the connection rather than let anything escape into C.
    return MHD_NO;
  }
}

// Before the query is parsed: the target as the client sent it, for the log.
void* OnRequestTarget(void*, const char* uri, MHD_Connection*) {
  try {
    auto* state = new RequestState;
    state->target = uri ? uri : "";
    state->targetStart = uri;
    return state;
  } catch (...) {
    return nullptr;
  }
}

void OnCompleted(void* cls, MHD_Connection* connection, void** context, MHD_RequestTerminationCode code) {
  auto& server = *static_cast<HttpServer*>(cls);
  auto* state = static_cast<RequestState*>(*context);
  *context = nullptr;
  if (code == MHD_REQUEST_TERMINATED_COMPLETED_OK) server.Guard().AnswerSent(connection);
  if (state && state->begun && server.Log()) {
    try {
      LogEntry entry;
      const MHD_ConnectionInfo* address = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
      entry.address = AddressText(address ? address->client_addr : nullptr);
      const MHD_ConnectionInfo* status = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_HTTP_STATUS);
      entry.status = status ? status->http_status : 0;
      entry.requestLine = state->requestLine;
      // A reply cut short counts what was handed out, as nginx counts what it sent.
      entry.bytes = code == MHD_REQUEST_TERMINATED_COMPLETED_OK || !state->fileSent
                        ? state->replyBytes
                        : std::min<std::uint64_t>(state->replyBytes, state->fileSent->load());
      entry.referer = state->referer;
      entry.userAgent = state->userAgent;
      server.Log()->Write(entry);
    } catch (...) {
      // A line lost, never the server.
    }
  }
  delete state;
}

MHD_Result OnAccept(void* cls, const sockaddr* address, socklen_t) {
  return static_cast<HttpServer*>(cls)->Guard().Admit(address) ? MHD_YES : MHD_NO;
}

void OnConnection(void* cls, MHD_Connection* connection, void**, MHD_ConnectionNotificationCode code) {
  auto& guard = static_cast<HttpServer*>(cls)->Guard();
  if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
    guard.Closed(connection);
    return;
  }
  const MHD_ConnectionInfo* fd = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  const MHD_ConnectionInfo* address = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (fd) guard.Opened(connection, fd->connect_fd, address ? address->client_addr : nullptr);
}

// The listening socket, bound here so that a refusal can be told with its cause.
UniqueFd BindListener(const ListenAddress& address, std::string& error) {
  const int family = address.socket.ss_family;
  UniqueFd listener(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener.Valid()) {
    error = std::string("cannot make a socket: ") + std::strerror(errno);
    return {};
  }
  const int on = 1;
  ::setsockopt(listener.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (family == AF_INET6) {
    // "[::]" and ":PORT" take IPv4 clients too; any other IPv6 address only its own.
    const int v6only = address.anyFamily ? 0 : 1;
    ::setsockopt(listener.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  if (::bind(listener.Get(), reinterpret_cast<const sockaddr*>(&address.socket), address.socketSize) != 0) {
    const int cause = errno;
    error = std::strerror(cause);
    const std::uint16_t port = address.Port();
    if ((cause == EACCES || cause == EPERM) && port < 1024) {
      error += " (port " + std::to_string(port) +
               " needs root or CAP_NET_BIND_SERVICE: sudo setcap cap_net_bind_service=+ep update-server, or use a "
               "port from 1024 up behind a proxy)";
    } else if (cause == EADDRINUSE) {
      error += " (another program listens on port " + std::to_string(port) + ": ss -ltnp shows which)";
    } else if (cause == EADDRNOTAVAIL) {
      error += " (no network interface of this machine has that address)";
    }
    return {};
  }
  if (::listen(listener.Get(), 256) != 0) {
    error = std::string("cannot listen: ") + std::strerror(errno);
    return {};
  }
  return listener;
}

}  // namespace

void HttpServer::DaemonStopper::operator()(MHD_Daemon* daemon) const { MHD_stop_daemon(daemon); }

HttpServer::HttpServer(GameCatalog& catalog, TreeWatcher* watcher, GuardSettings guard, RequestLog* log)
    : m_catalog(catalog),
      m_publisher(catalog),
      m_listings(catalog, m_publisher, watcher, &PrepareListing),
      m_guard([&guard] {
        guard.totalLimit = kConnectionLimit;
        return std::move(guard);
      }()),
      m_forwarded(m_guard.Settings().forwardedPerSecond),
      m_log(log) {}

HttpServer::~HttpServer() { Stop(); }

bool HttpServer::Start(const ListenAddress& address, std::string& error) {
  UniqueFd listener = BindListener(address, error);
  if (!listener.Valid()) return false;
  sockaddr_storage bound{};
  socklen_t boundSize = sizeof bound;
  if (::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&bound), &boundSize) == 0) {
    m_port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                               : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  }
  // poll() rather than epoll: with epoll, libmicrohttpd 0.9.75 misses a peer that hangs up in the
  // middle of a body and holds the connection until the time-out; poll sees the hang-up at once.
  // MHD_USE_ITC: lets Drain stop accepting while replies finish.
  unsigned int flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | MHD_USE_ERROR_LOG | MHD_USE_ITC;
  if (address.socket.ss_family == AF_INET6) flags |= MHD_USE_IPv6;
  if (!StartDaemon(flags, listener.Get())) {
    error = "the HTTP library could not start (out of memory or threads)";
    return false;
  }
  // The daemon owns the socket now and closes it when it stops.
  listener.Release();
  return true;
}

bool HttpServer::StartWithoutListening(std::string& error) {
  // ITC: a connection added from outside must wake the polling threads.
  if (!StartDaemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | MHD_USE_ERROR_LOG | MHD_USE_NO_LISTEN_SOCKET |
                       MHD_USE_ITC,
                   -1)) {
    error = "cannot start the HTTP daemon";
    return false;
  }
  return true;
}

bool HttpServer::StartDaemon(unsigned int flags, int listener) {
  // A small pool rather than a thread per connection: per-connection threads send files in larger
  // pieces but answer listings at half the rate, and tie a thread to every idle player.
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
  // The listening socket is an option only when there is one: the library refuses it together
  // with MHD_USE_NO_LISTEN_SOCKET.
  const MHD_OptionItem listen[] = {
      {listener >= 0 ? MHD_OPTION_LISTEN_SOCKET : MHD_OPTION_END, listener, nullptr},
      {MHD_OPTION_END, 0, nullptr},
  };
  m_daemon.reset(MHD_start_daemon(
      flags, 0, &OnAccept, this, &OnRequest, this,
      MHD_OPTION_ARRAY, listen,
      MHD_OPTION_THREAD_POOL_SIZE, threads,
      MHD_OPTION_CONNECTION_LIMIT, kConnectionLimit,
      MHD_OPTION_CONNECTION_TIMEOUT, kConnectionTimeoutSeconds,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemoryBytes,
      MHD_OPTION_URI_LOG_CALLBACK, &OnRequestTarget, this,
      MHD_OPTION_NOTIFY_CONNECTION, &OnConnection, this,
      MHD_OPTION_NOTIFY_COMPLETED, &OnCompleted, this,
      MHD_OPTION_END));
  return m_daemon != nullptr;
}

bool HttpServer::AddConnection(UniqueFd socket, const sockaddr* peer, socklen_t peerLength) {
  if (!m_daemon) return false;
  // From here libmicrohttpd owns the socket, and closes it on failure too.
  return MHD_add_connection(m_daemon.get(), socket.Release(), peer, peerLength) == MHD_YES;
}

std::uint16_t HttpServer::Port() const { return m_daemon ? m_port : 0; }

void HttpServer::Drain(std::chrono::milliseconds grace) {
  if (!m_daemon) return;
  // Closed here: once quiesced, the daemon hands the listening socket back.
  const int listener = MHD_quiesce_daemon(m_daemon.get());
  if (listener >= 0) ::close(listener);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < deadline) {
    const MHD_DaemonInfo* info = MHD_get_daemon_info(m_daemon.get(), MHD_DAEMON_INFO_CURRENT_CONNECTIONS);
    if (!info || info->num_connections == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Stop();
}

void HttpServer::Stop() {
  m_daemon.reset();
  if (m_log) m_log->Flush();
}
