#pragma once
// The MD5 digest of a download, computed while it streams in. Hashing may run on a thread of its
// own so that it overlaps receiving and writing (blocks are handed over in large pieces); where
// several downloads already overlap, it runs in place and costs neither a thread nor its blocks.
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "data/md5.h"

class StreamDigest {
 public:
  explicit StreamDigest(bool ownThread = true);
  ~StreamDigest();
  StreamDigest(const StreamDigest&) = delete;
  StreamDigest& operator=(const StreamDigest&) = delete;

  void Update(const void* data, std::size_t size);
  // Digest text of everything given to Update.
  std::string Finish();

 private:
  static constexpr std::size_t kBlockSize = 256 * 1024;
  void HandOver();
  void Hash();

  Md5Context m_context;  // the hashing thread's while it runs, else ours
  std::unique_ptr<char[]> m_filling;  // the block Update fills; none when hashing in place
  std::size_t m_filled = 0;

  std::mutex m_mutex;  // guards m_handed, m_handedSize, m_closing
  std::condition_variable m_changed;
  std::unique_ptr<char[]> m_handed;  // a full block waiting for the hashing thread
  std::size_t m_handedSize = 0;
  bool m_closing = false;
  std::thread m_thread;  // empty when it could not be started: then we hash in place
};
