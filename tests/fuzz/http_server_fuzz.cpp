// Whole HTTP requests into the server's request handling, through a socket pair handed to a
// daemon that listens nowhere: whatever arrives, no reply carries anything from outside the root,
// and every connection's descriptor is closed once it ends.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <dirent.h>
#include <string>
#include <string_view>
#include <thread>

#include "server/game_catalog.h"
#include "server/http_server.h"
#include "server/root_folder.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/server_fixture.h"

namespace {

struct Server {
  RootFolder root;
  std::unique_ptr<GameCatalog> catalog;
  std::unique_ptr<HttpServer> http;
};

Server& TheServer() {
  static Server* server = [] {
    auto* made = new Server;
    std::string error;
    FUZZ_CHECK(made->root.Open(fuzzfixture::MakeTree().root.string(), error));
    made->catalog = std::make_unique<GameCatalog>(made->root);
    made->http = std::make_unique<HttpServer>(*made->catalog, nullptr);
    FUZZ_CHECK(made->http->StartWithoutListening(error));
    return made;
  }();
  return *server;
}

int OpenDescriptors() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  FUZZ_CHECK(dir != nullptr);
  while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
  ::closedir(dir);
  return count - 1;  // the listing's own
}

// Writes the request while reading the reply (a large reply must not block the request), then
// half-closes and reads to the end. Gives up after a few seconds of silence.
std::string Exchange(int socket, std::string_view request) {
  std::string reply;
  std::size_t sent = 0;
  bool halfClosed = false;
  char buffer[16384];
  for (;;) {
    if (!halfClosed && sent == request.size()) {
      ::shutdown(socket, SHUT_WR);
      halfClosed = true;
    }
    pollfd watch{socket, static_cast<short>(POLLIN | (halfClosed ? 0 : POLLOUT)), 0};
    const int ready = ::poll(&watch, 1, 5000);
    FUZZ_CHECK(ready > 0);  // the server answers or hangs up well within its own time-outs
    if (watch.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t got = ::recv(socket, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      reply.append(buffer, static_cast<std::size_t>(got));
    }
    if (!halfClosed && (watch.revents & POLLOUT)) {
      const ssize_t wrote = ::send(socket, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (wrote < 0) {
        halfClosed = true;  // the server hung up early; read what it said
        continue;
      }
      sent += static_cast<std::size_t>(wrote);
    }
  }
  return reply;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::signal(SIGPIPE, SIG_IGN);
  TheServer();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Server& server = TheServer();
  const int before = OpenDescriptors();
  int pair[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(40000);
  peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  UniqueFd client(pair[0]);
  if (!server.http->AddConnection(UniqueFd(pair[1]), reinterpret_cast<const sockaddr*>(&peer), sizeof peer)) return 0;
  const std::string reply = Exchange(client.Get(), std::string_view(reinterpret_cast<const char*>(data), size));
  client.Reset();
  FUZZ_CHECK(reply.find(fuzzfixture::kSecret) == std::string::npos);

  // The server closes its end when the connection is over; give its thread a moment.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (OpenDescriptors() > before) {
    FUZZ_CHECK(std::chrono::steady_clock::now() < deadline);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return 0;
}
