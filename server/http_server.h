#pragma once
// The HTTP side: answers "/web/update.php" listing and file requests from the catalog, on
// libmicrohttpd's own threads.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <sys/socket.h>

#include "common/fd_posix.h"
#include "server/connection_guard.h"
#include "server/extended_listings.h"
#include "server/forwarded_limit.h"
#include "server/game_catalog.h"
#include "server/listen_address.h"
#include "server/listing_cache.h"
#include "server/listing_publisher.h"
#include "server/map_store.h"
#include "server/request_log.h"
#include "server/tree_watcher.h"

struct MHD_Daemon;

class HttpServer {
 public:
  // `watcher`, started on the catalog's root, lets listings be kept between requests; null
  // builds each on request. `log`, when given, gets a line per request.
  HttpServer(GameCatalog& catalog, TreeWatcher* watcher, GuardSettings guard = {}, RequestLog* log = nullptr);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and starts serving; false with the cause and a hint when the address cannot be used.
  bool Start(const ListenAddress& address, std::string& error);
  // Starts serving without a listening socket: connections arrive only through AddConnection.
  bool StartWithoutListening(std::string& error);
  // Hands a connected stream socket to the server, which closes it when the connection ends.
  bool AddConnection(UniqueFd socket, const sockaddr* peer, socklen_t peerLength);
  // The bound port (the free one chosen for port 0).
  std::uint16_t Port() const;
  // Stops taking connections, lets the replies under way finish for up to `grace`, then stops.
  void Drain(std::chrono::milliseconds grace);
  // Stops accepting, ends every connection and joins the threads.
  void Stop();

  // Signs the extended listings from now on (set before Start; null: unsigned).
  void SetSigner(ListingSigner* signer) { m_publisher.SetSigner(signer); }
  // Names the chunk maps that are ready in the listings and answers map requests from `maps` (set
  // before Start; null: no maps).
  void SetMaps(MapStore* maps) {
    m_publisher.SetMaps(maps);
    m_maps = maps;
  }

  // For the request callbacks.
  GameCatalog& Catalog() { return m_catalog; }
  ListingCache& Listings() { return m_listings; }
  ConnectionGuard& Guard() { return m_guard; }
  ForwardedLimit& Forwarded() { return m_forwarded; }
  RequestLog* Log() { return m_log; }
  const MapStore* Maps() const { return m_maps; }

 private:
  // `listener` is a bound, listening socket handed to the daemon, or -1 for none.
  bool StartDaemon(unsigned int flags, int listener);

  struct DaemonStopper {
    void operator()(MHD_Daemon* daemon) const;
  };

  GameCatalog& m_catalog;
  ListingPublisher m_publisher;
  ListingCache m_listings;
  ConnectionGuard m_guard;
  ForwardedLimit m_forwarded;
  RequestLog* m_log;
  MapStore* m_maps = nullptr;
  std::uint16_t m_port = 0;
  std::unique_ptr<MHD_Daemon, DaemonStopper> m_daemon;
};
