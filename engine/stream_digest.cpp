/*
 * Update fills fixed blocks and HandOver passes each full one to the hashing thread through
 * m_handed, so at most one block waits. Finish hands over the partial last block and waits until
 * it is taken before closing.
 */
#include "engine/stream_digest.h"

#include <cstring>

StreamDigest::StreamDigest(bool ownThread) {
  m_context.Init();
  // Without a thread, m_filling stays empty and Update hashes each piece directly.
  if (!ownThread) return;
  m_filling = std::make_unique<char[]>(kBlockSize);
  try {
    m_thread = std::thread(&StreamDigest::Hash, this);
  } catch (...) {
    // Without a thread of its own the digest is simply computed in place.
  }
}

StreamDigest::~StreamDigest() {
  if (!m_thread.joinable()) return;
  {
    std::lock_guard guard(m_mutex);
    m_closing = true;
  }
  m_changed.notify_all();
  m_thread.join();
}

void StreamDigest::Update(const void* data, std::size_t size) {
  if (!m_filling) {
    m_context.Update(data, size);
    return;
  }
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    // With 100 bytes filled and 300,000 given, 262,044 complete the block, which is handed over,
    // and 37,956 start a fresh one.
    const std::size_t taken = std::min(size, kBlockSize - m_filled);
    std::memcpy(m_filling.get() + m_filled, bytes, taken);
    m_filled += taken;
    bytes += taken;
    size -= taken;
    if (m_filled == kBlockSize) HandOver();
  }
}

void StreamDigest::HandOver() {
  if (m_filled == 0 || !m_filling) return;
  // The thread failed to start, so blocks are hashed here instead.
  if (!m_thread.joinable()) {
    m_context.Update(m_filling.get(), m_filled);
    m_filled = 0;
    return;
  }
  std::unique_lock lock(m_mutex);
  m_changed.wait(lock, [this] { return !m_handed; });
  m_handed = std::move(m_filling);
  m_handedSize = m_filled;
  lock.unlock();
  m_changed.notify_all();
  m_filled = 0;
  // The block handed back last time, or a new one.
  m_filling = std::make_unique<char[]>(kBlockSize);
}

void StreamDigest::Hash() {
  for (;;) {
    std::unique_ptr<char[]> block;
    std::size_t size = 0;
    {
      std::unique_lock lock(m_mutex);
      m_changed.wait(lock, [this] { return m_handed || m_closing; });
      // A block still handed is hashed before closing ends the loop.
      if (!m_handed) return;
      block = std::move(m_handed);
      size = m_handedSize;
    }
    m_changed.notify_all();
    m_context.Update(block.get(), size);
  }
}

std::string StreamDigest::Finish() {
  HandOver();
  if (m_thread.joinable()) {
    {
      std::unique_lock lock(m_mutex);
      m_changed.wait(lock, [this] { return !m_handed; });
      m_closing = true;
    }
    m_changed.notify_all();
    // Joining ensures the thread's last Update has finished before Final reads the context.
    m_thread.join();
  }
  m_context.Final();
  return Md5DigestToHex(m_context.digest);
}
