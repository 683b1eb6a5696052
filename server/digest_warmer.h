#pragma once
// Digests every published file in the background once the server listens, on every core, so
// that the first players find the digests ready. A request for a game that comes first digests
// that game itself and waits for nothing else.
#include <atomic>
#include <functional>
#include <thread>

#include "server/game_catalog.h"

class DigestWarmer {
 public:
  explicit DigestWarmer(GameCatalog& catalog);
  ~DigestWarmer();  // stops between two files and joins
  DigestWarmer(const DigestWarmer&) = delete;
  DigestWarmer& operator=(const DigestWarmer&) = delete;

  // Starts the pass; `done` runs on its thread when every file is digested (not when stopped).
  void Start(std::function<void()> done);

 private:
  void Run(std::function<void()> done);

  GameCatalog& m_catalog;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};
