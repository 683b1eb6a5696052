// How soon a transfer gives way to Abort, in each phase where it can wait on a server that
// never finishes: connecting (a listener that never accepts, its queue full), waiting for the
// headers (a server that never answers) and reading the body (headers, then silence). Each
// attempt is cancelled 150 to 250 ms into its wait; the figure is the worst of the per-phase medians
// of the time from the cancel to the call's return (goal: within 100 ms plus scheduling).
//
//   abort_bench [ROUNDS]   (default 15 per phase)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/fd_posix.h"
#include "transport/server_connection.h"

namespace {

using Clock = std::chrono::steady_clock;

UniqueFd Listener(int backlog) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!fd.Valid() || bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd.Get(), backlog) != 0) {
    return UniqueFd();
  }
  return fd;
}

int PortOf(int fd) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  return ntohs(address.sin_port);
}

// Accepts connections, reads each request's head and then answers `head` (maybe nothing) and
// holds the connection until the client leaves.
void Serve(int listener, std::string head, std::atomic<bool>& stop) {
  while (!stop) {
    UniqueFd client(accept(listener, nullptr, nullptr));
    if (!client.Valid()) continue;
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t count = read(client.Get(), buffer, sizeof buffer);
      if (count <= 0) break;
      request.append(buffer, static_cast<std::size_t>(count));
    }
    if (!head.empty() && write(client.Get(), head.data(), head.size()) < 0) continue;
    while (read(client.Get(), buffer, sizeof buffer) > 0) {
    }
  }
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  signal(SIGPIPE, SIG_IGN);  // a client that left must not end the bench
  // A download opens temp.dat in the current folder: work in a folder of our own.
  char folder[] = "/tmp/kestrune-abort-bench-XXXXXX";
  if (!mkdtemp(folder) || chdir(folder) != 0) return 1;
  std::atomic<bool> stop{false};

  UniqueFd silent = Listener(16);
  UniqueFd headersOnly = Listener(16);
  UniqueFd unanswered = Listener(0);
  if (!silent.Valid() || !headersOnly.Valid() || !unanswered.Valid()) {
    std::fprintf(stderr, "abort_bench: no loopback listener\n");
    return 1;
  }
  // Fill the queue of the listener that never accepts: later connections hang.
  std::vector<UniqueFd> fillers;
  for (int i = 0; i < 3; ++i) {
    UniqueFd filler(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(PortOf(unanswered.Get())));
    connect(filler.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    fillers.push_back(std::move(filler));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::thread silentServer(Serve, silent.Get(), std::string(), std::ref(stop));
  std::thread headersServer(Serve, headersOnly.Get(),
                            std::string("HTTP/1.0 200 OK\r\nContent-Length: 100000\r\n\r\n"), std::ref(stop));

  struct Phase {
    const char* name;
    int port;
  };
  const Phase phases[] = {{"connecting", PortOf(unanswered.Get())},
                          {"waiting for the headers", PortOf(silent.Get())},
                          {"reading the body", PortOf(headersOnly.Get())}};
  double worst = 0;
  for (const Phase& phase : phases) {
    static std::string setting;
    setting = "KESTRUNE_UPDATE_SERVER=127.0.0.1:" + std::to_string(phase.port);
    putenv(setting.data());
    if (ConnectToServer(GetServerConnection(), 80, REQUEST_CONTEXT) != Success) return 1;
    std::vector<double> late;
    for (int round = 0; round < rounds; ++round) {
      // Spread over a whole wait slice, as a player's click falls anywhere in one.
      const auto cancelAt = Clock::now() + std::chrono::milliseconds(150 + (round * 37) % 100);
      internet::TransferControl control{[cancelAt] { return Clock::now() >= cancelAt; }, nullptr};
      DownloadManager download;
      if (download.BeginDownload("/file", "abort-bench.tmp", control)) {
        char chunk[10240];
        std::uint32_t count = 0;
        while (download.request->Read(chunk, sizeof chunk, count) && count > 0) {
        }
        download.AbandonDownload();
      }
      const auto returned = Clock::now();
      if (internet::LastError() != internet::Error::Cancelled) {
        std::fprintf(stderr, "abort_bench: %s ended without the cancel\n", phase.name);
        return 1;
      }
      late.push_back(std::chrono::duration<double, std::milli>(returned - cancelAt).count());
    }
    const double median = Median(late);
    std::printf("%-26s median %6.1f ms, worst %6.1f ms after the cancel (%d rounds)\n", phase.name, median,
                *std::max_element(late.begin(), late.end()), rounds);
    worst = std::max(worst, median);
  }
  DisconnectFromServer(GetServerConnection());
  stop = true;
  // The servers wait in accept: wake them with one connection each.
  for (const int port : {PortOf(silent.Get()), PortOf(headersOnly.Get())}) {
    UniqueFd wake(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    connect(wake.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  silentServer.join();
  headersServer.join();
  chdir("/");
  rmdir(folder);
  std::printf("abort_stop_ms %.1f ms\n", worst);
  return 0;
}
