/*
 * Runs one background pass that first walks the catalog's games and platforms to gather every file
 * to digest. It then digests those files on the calling thread plus one helper per extra hardware
 * thread. The destructor sets m_stop and joins; m_stop is checked between platforms and between
 * files, and `done` runs only when the pass ends without being stopped.
 */
#include "server/digest_warmer.h"

#include <algorithm>
#include <vector>

DigestWarmer::DigestWarmer(GameCatalog& catalog) : m_catalog(catalog) {}

DigestWarmer::~DigestWarmer() {
  m_stop = true;
  if (m_thread.joinable()) m_thread.join();
}

void DigestWarmer::Start(std::function<void()> done) {
  // The thread uses `this`, which is why the destructor joins before members go away.
  m_thread = std::thread([this, done = std::move(done)]() mutable { Run(std::move(done)); });
}

void DigestWarmer::Run(std::function<void()> done) {
  try {
    // Walking is cheap beside reading; the walk finds the files, every core reads them.
    std::vector<std::string> paths;
    for (const std::string& game : m_catalog.Games()) {
      for (const std::string& platform : m_catalog.Platforms(game)) {
        if (m_stop) return;
        std::vector<std::string> found = m_catalog.FilesToDigest(game, platform);
        paths.insert(paths.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
      }
    }
    // Each fetch-and-increment hands every index to exactly one thread.
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
      for (std::size_t i = next++; i < paths.size() && !m_stop; i = next++) m_catalog.Cache().Digest(paths[i]);
    };
    // hardware_concurrency may report 0; max keeps the count at one or more. For example, 8 gives
    // 7 helpers plus this thread.
    const unsigned extra = std::max(1u, std::thread::hardware_concurrency()) - 1;
    std::vector<std::thread> helpers;
    for (unsigned i = 0; i < extra; ++i) helpers.emplace_back(work);
    work();
    for (std::thread& helper : helpers) helper.join();
    if (!m_stop) done();
  } catch (...) {
    // Out of threads or memory: listings digest on request instead.
  }
}
