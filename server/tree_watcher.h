#pragma once
// Tells whether anything under the published folder may have changed since the last look,
// without walking it. The kernel queues a note of a change before the call that makes it
// returns, so a look taken when a request arrives sees every change completed before it.
#include <memory>
#include <string>

class TreeWatcher {
 public:
  enum class Changes {
    None,  // nothing changed since the last look
    Some,  // something under the folder changed (or may have)
    Lost,  // watching had to stop; every later look says so too
  };

  TreeWatcher();
  ~TreeWatcher();
  TreeWatcher(const TreeWatcher&) = delete;
  TreeWatcher& operator=(const TreeWatcher&) = delete;

  // Watches `root` and every folder below it (symbolic links are not followed); false with the
  // reason when that cannot be done.
  bool Start(const std::string& root, std::string& error);

  // Takes every note queued so far, without waiting, and follows new folders. Not thread-safe:
  // callers take turns. After Lost, LostReason() says why.
  Changes Look();
  const std::string& LostReason() const;

 private:
  struct State;
  std::unique_ptr<State> m_state;
};
