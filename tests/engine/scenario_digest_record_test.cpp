// The record of the files' digests in the game folder: a no-op run reads no game file, a damaged
// record means a full check, and a file changed since its digest is digested again.
#include "tests/engine/scenario_fixture.h"

#include <sys/inotify.h>

#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/fd_posix.h"
#include "engine/digest_record.h"

namespace scenarios {
namespace {

// The files read in a folder and its subfolders while the watch lasts, whoever reads them (Wine
// included): the kernel reports every read, with no help from the reader.
class ReadWatch {
 public:
  explicit ReadWatch(const fs::path& folder) : m_fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    Add(folder, "");
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (entry.is_directory()) Add(entry.path(), fs::relative(entry.path(), folder).generic_string() + "/");
    }
  }
  bool ok() const { return m_fd.Valid() && !m_prefixes.empty(); }
  // Names of the files read so far, relative to the folder; folders listed are not counted.
  std::set<std::string> Reads() {
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      const ssize_t count = read(m_fd.Get(), buffer, sizeof(buffer));
      if (count <= 0) break;
      for (ssize_t at = 0; at < count;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        const bool file = event->len > 0 && (event->mask & IN_ISDIR) == 0;
        if (file && m_prefixes.count(event->wd)) m_reads.insert(m_prefixes[event->wd] + event->name);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return m_reads;
  }

 private:
  void Add(const fs::path& folder, const std::string& prefix) {
    const int wd = inotify_add_watch(m_fd.Get(), folder.c_str(), IN_ACCESS);
    if (wd >= 0) m_prefixes[wd] = prefix;
  }
  UniqueFd m_fd;
  std::map<int, std::string> m_prefixes;  // watch -> folder's name relative to the watched one
  std::set<std::string> m_reads;
};

// The run learns every digest and records it in the game folder; with that record in place a
// launch with nothing to do reads no file of the game but its settings.
TEST_P(EngineScenarios, NoOpRunWithTheRecordReadsNoGameFile) {
  PublishGame();
  Install(build.updater, updaterBytes);
  fs::create_directories(game / "maps");
  UpdateServer server(root.path());
  ASSERT_TRUE(server.ok());
  const Outcome install = Run(server.address());  // a.pak and maps/b.map are downloaded
  ASSERT_EQ(install.result, UPDATE_DONE) << install.output;
  ASSERT_EQ(install.done, 2);
  DigestRecordEntries recorded;
  ASSERT_TRUE(DecodeDigestRecord(Installed("digests.dat"), recorded));
  EXPECT_EQ(recorded["a.pak"].digest.Text(), Md5Of(Pattern(50000, 1)));  // as it streamed in
  EXPECT_EQ(recorded["maps/b.map"].digest.Text(), Md5Of(Pattern(3000, 2)));
  EXPECT_EQ(recorded.count("Settings.dat"), 1u);

  // Once more, so that no file is as new as the record that speaks for it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(Run(server.address()).result, UPDATE_DONE);

  ReadWatch watch(game.path());
  ASSERT_TRUE(watch.ok());
  const Outcome noOp = Run(server.address());
  EXPECT_EQ(noOp.result, UPDATE_DONE) << noOp.output;
  EXPECT_EQ(noOp.total, 0);
  std::set<std::string> reads = watch.Reads();
  reads.erase("Settings.dat");  // the run's own settings
  reads.erase("digests.dat");
  EXPECT_TRUE(reads.empty()) << ::testing::PrintToString(reads);

  // Deleting the record forces a full check: the same watch sees every file read.
  fs::remove(game / "digests.dat");
  ReadWatch full(game.path());
  EXPECT_EQ(Run(server.address()).result, UPDATE_DONE);
  reads = full.Reads();
  EXPECT_EQ(reads.count("a.pak"), 1u) << ::testing::PrintToString(reads);
  EXPECT_EQ(reads.count("maps/b.map"), 1u);
  EXPECT_EQ(reads.count(build.updater), 1u);
  EXPECT_TRUE(Has("digests.dat"));
}

TEST_P(EngineScenarios, DamagedRecordMeansAFullCheck) {
  PublishGame();
  Install(build.updater, updaterBytes);
  Install("a.pak", Pattern(50000, 1));
  fs::create_directories(game / "maps");
  Install("maps/b.map", Pattern(3000, 2));
  UpdateServer server(root.path());
  ASSERT_TRUE(server.ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(Run(server.address()).result, UPDATE_DONE);
  const std::string good = Installed("digests.dat");

  const std::pair<const char*, std::string> cases[] = {
      {"garbage", Pattern(3000, 7)},
      {"truncated", good.substr(0, good.size() / 2)},
      {"foreign", "dir:base,1\na.pak,0123456789abcdef0123456789abcdef\n"},
      {"a folder", ""},
  };
  for (const auto& [title, bytes] : cases) {
    SCOPED_TRACE(title);
    fs::remove(game / "digests.dat");
    if (std::string(title) == "a folder") {
      fs::create_directory(game / "digests.dat");
    } else {
      Install("digests.dat", bytes);
    }
    ReadWatch watch(game.path());
    const Outcome outcome = Run(server.address());
    EXPECT_EQ(outcome.result, UPDATE_DONE) << outcome.output;
    EXPECT_EQ(outcome.total, 0);
    EXPECT_EQ(watch.Reads().count("a.pak"), 1u);
    if (fs::is_directory(game / "digests.dat")) {
      fs::remove(game / "digests.dat");  // could not be replaced: the next run starts from nothing
      continue;
    }
    DigestRecordEntries recorded;
    EXPECT_TRUE(DecodeDigestRecord(Installed("digests.dat"), recorded));
    EXPECT_EQ(recorded["a.pak"].digest.Text(), Md5Of(Pattern(50000, 1)));
  }
}

TEST_P(EngineScenarios, FileChangedSinceTheRecordIsDigestedAgain) {
  PublishGame();
  Install(build.updater, updaterBytes);
  UpdateServer server(root.path());
  ASSERT_TRUE(server.ok());
  struct Case {
    const char* title;
    bool keepWriteTime;
  };
  for (const Case& c : {Case{"same size, new write time", false}, Case{"same size, write time put back", true}}) {
    SCOPED_TRACE(c.title);
    Install("a.pak", Pattern(50000, 1));
    fs::create_directories(game / "maps");
    Install("maps/b.map", Pattern(3000, 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(Run(server.address()).result, UPDATE_DONE);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto written = fs::last_write_time(game / "a.pak");
    Install("a.pak", Pattern(50000, 5));  // damaged on disk, same size
    if (c.keepWriteTime) fs::last_write_time(game / "a.pak", written);

    const Outcome outcome = Run(server.address());
    EXPECT_EQ(outcome.result, UPDATE_DONE) << outcome.output;
    EXPECT_EQ(outcome.total, 1);
    EXPECT_EQ(outcome.done, 1);
    EXPECT_EQ(Installed("a.pak"), Pattern(50000, 1));
  }
}

}  // namespace
}  // namespace scenarios
