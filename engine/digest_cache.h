#pragma once
// Digests of local files. A run tests every listed file up to three times; a file whose identity
// (device, inode, size, modification and change time) is unchanged since its digest was taken is
// not read again, within the run and, through the record in the game folder, in the next run.
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/files.h"
#include "engine/digest_record.h"
#include "protocol/name_set.h"

class DigestCache {
 public:
  // Digest text of the file, from the cache when its identity is unchanged; nothing when the file
  // cannot be opened.
  std::optional<std::string> Get(const std::string& name);
  // Records a digest computed elsewhere (while a download streamed) for the file as it is now.
  void Remember(const std::string& name, const std::string& digest);
  // The digests of `count` files named by `nameAt`, each as Get answers it, taken on all cores.
  std::vector<std::optional<Md5Value>> DigestAll(std::size_t count,
                                                 const std::function<const std::string&(std::size_t)>& nameAt);
  void Clear();
  // Once `stop` answers true, no file is read any more: a digest not in the cache is nothing, as
  // for a file that cannot be opened (a stopping run counts it outdated and ends at its next
  // download). Set before the run starts.
  void SetStop(std::function<bool()> stop) { m_stop = std::move(stop); }

  // Takes the digests an earlier run recorded at `path`; a damaged or missing record adds none.
  void LoadRecord(const std::wstring& path);
  // Records what this run learnt at `path` (through `temp`), for the files that are still as they
  // were when their digest was taken; nothing is written when nothing changed since the load.
  // False when the record could not be written. Called when no lookup runs.
  bool SaveRecord(const std::wstring& path, const std::wstring& temp);

 private:
  enum class State : std::uint8_t {
    Gone,      // nothing known
    Recorded,  // from the record, used once the file's identity is confirmed
    Known,     // right in this run
  };
  // One per name ever looked up or recorded, in flat storage: a game of 100,000 files costs
  // about a hundred bytes a file.
  struct Entry {
    FileIdentity identity;
    Md5Value digest;
    State state = State::Gone;  // fits beside the digest's bytes: 64 bytes in all
  };

  std::optional<Md5Value> Look(const std::string& name);
  std::optional<Md5Value> Compute(const std::string& name);
  void Store(const std::string& name, const FileIdentity& identity, const std::string& digest);
  // The entry of `name`, added as Gone when it has none. With m_mutex held.
  Entry& EntryOf(std::string_view name);
  Entry* FindEntry(std::string_view name);

  std::mutex m_mutex;  // guards m_names, m_entries and m_changed; held for lookups, inserts and
                       // the writing of the record, never while reading a file
  NameSet m_names;
  std::deque<Entry> m_entries;  // by the name's index in m_names; a deque never moves them
  bool m_changed = false;       // a Known entry holds something the record does not
  std::function<bool()> m_stop;
};
