// File tests and operations against real files and another process holding them, on both builds.
#include <algorithm>
#include <iterator>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "common/files.h"
#include "common/names.h"
#include "common/process.h"
#include "tests/common/probe.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testsupport::ScopedEnvironment;
using testsupport::TempFolder;

namespace {

// Elapsed time in seconds on the steady clock, so changes to the wall clock cannot skew the timing
// checks.
double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Another process holding `file` exclusively (Windows: opened with no sharing; Linux: flock) for
// up to `holdMs`, or until Release().
class LockHolder {
 public:
  // The scoped variables last only through the constructor, and the probe inherits them when it is
  // started. The constructor then waits for the ready file, so Holding() is true only once the
  // probe has the lock.
  LockHolder(const TempFolder& folder, const fs::path& file, int holdMs)
      : m_ready(folder / "lock-ready"), m_stop(folder / "lock-stop") {
    ScopedEnvironment lock("KESTRUNE_PROBE_LOCK", file.string());
    ScopedEnvironment ready("KESTRUNE_PROBE_READY", m_ready.string());
    ScopedEnvironment stop("KESTRUNE_PROBE_STOP", m_stop.string());
    ScopedEnvironment hold("KESTRUNE_PROBE_HOLD_MS", std::to_string(holdMs));
    // Not waited for: the probe keeps running and holding the file while the test goes on.
    RunProgram(probe::ProgramPath().wstring(), L"", L"", false);
    m_holding = testsupport::WaitForFile(m_ready);
  }
  ~LockHolder() { Release(); }
  bool Holding() const { return m_holding; }
  // The stop file ends the probe's hold loop early. The destructor calls this, and holder objects
  // are declared after their folder, so the probe is stopped before the folder goes.
  void Release() { testsupport::WriteFile(m_stop, ""); }

 private:
  fs::path m_ready, m_stop;
  bool m_holding = false;
};

// FileExists is true for folders as well as regular files.
TEST(Files, ExistenceCountsFilesAndFolders) {
  TempFolder folder;
  testsupport::WriteFile(folder / "file", "x");
  fs::create_directory(folder / "folder");
  EXPECT_TRUE(FileExists((folder / "file").wstring()));
  EXPECT_TRUE(FileExists((folder / "folder").wstring()));
  EXPECT_FALSE(FileExists((folder / "missing").wstring()));
}

// Deleting a missing file succeeds at once; taking under 0.5 s shows that no retry pause was
// taken.
TEST(Files, DeleteRemovesAFileAndSucceedsAtOnceWhenItIsMissing) {
  TempFolder folder;
  testsupport::WriteFile(folder / "file", "x");
  EXPECT_TRUE(DeleteFileWithRetry((folder / "file").wstring()));
  EXPECT_FALSE(fs::exists(folder / "file"));
  const auto start = Clock::now();
  EXPECT_TRUE(DeleteFileWithRetry((folder / "file").wstring()));
  EXPECT_LT(SecondsSince(start), 0.5);
}

// A name that another process removes while the deletion is retried counts as deleted. A folder
// stands in for the name: deleting it as a file fails until it is gone.
TEST(Files, DeleteSucceedsWhenTheNameIsRemovedMeanwhile) {
  TempFolder folder;
  const fs::path name = folder / "Updater2";
  fs::create_directory(name);
  // The other thread removes the folder after 300 ms, while the deletion is inside its first
  // pause.
  std::thread other([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    fs::remove(name);
  });
  const auto start = Clock::now();
  EXPECT_TRUE(DeleteFileWithRetry(name.wstring()));
  EXPECT_LT(SecondsSince(start), 2.5);  // one pause, not three
  other.join();
}

// More than 2.5 s for a folder shows that WaitUntilFileFree retries a folder rather than giving up
// at once.
TEST(Files, MissingAndUnusedFilesAreFreeAtOnceButAFolderNeverIs) {
  TempFolder folder;
  testsupport::WriteFile(folder / "file", "x");
  fs::create_directory(folder / "folder");
  auto start = Clock::now();
  EXPECT_TRUE(WaitUntilFileFree((folder / "missing").wstring()));
  EXPECT_TRUE(WaitUntilFileFree((folder / "file").wstring()));
  EXPECT_LT(SecondsSince(start), 0.5);

  start = Clock::now();
  EXPECT_FALSE(WaitUntilFileFree((folder / "folder").wstring()));
  EXPECT_GT(SecondsSince(start), 2.5);
}

TEST(Files, AFileHeldByAnotherProcessIsNotFreeAndCannotBeOpened) {
  TempFolder folder;
  const fs::path file = folder / "Settings.dat";
  testsupport::WriteFile(file, "game=x\n");
  // A 20 s hold outlasts the test; the holder's destructor stops the probe early.
  LockHolder holder(folder, file, 20000);
  ASSERT_TRUE(holder.Holding());

  InputFile input;
  EXPECT_FALSE(input.OpenShared(file.wstring()));
  EXPECT_FALSE(input.OpenExclusive(file.wstring()));
  std::string bytes = "untouched";
  EXPECT_FALSE(ReadFileExclusive(file.wstring(), bytes));
  // A failed ReadFileExclusive leaves the output string as it was.
  EXPECT_EQ(bytes, "untouched");

  const auto start = Clock::now();
  EXPECT_FALSE(WaitUntilFileFree(file.wstring()));
  const double waited = SecondsSince(start);
  // The two bounds fence in the retry schedule: more than 2.5 s of waiting, but less than 10 s.
  EXPECT_GT(waited, 2.5);
  EXPECT_LT(waited, 10.0);
}

// The running game holds its executable: TestGame notes its launch, then stays a few seconds.
TEST(Files, ARunningProgramsFileIsNotFree) {
  TempFolder folder;
  const fs::path game = folder / testsupport::ExecutableName("Game");
  // The test game is copied in as Game, so the running process holds this copy and not the shared
  // original.
  fs::copy_file(testsupport::TestProgramFolder() / testsupport::ExecutableName("TestGame"), game);
  {
    // Scoped to the block, so only the started game sees the hold time.
    ScopedEnvironment hold("KESTRUNE_TEST_GAME_HOLD_MS", "4500");
    // "exec_runfull" goes as the parameters and the folder as the working folder; the launch
    // record checks both.
    RunProgram(game.wstring(), folder.path().wstring(), L"exec_runfull", false);
  }
  ASSERT_TRUE(testsupport::WaitForGameLaunch(folder / "game-started.txt"));
  const auto launches = testsupport::ReadGameLaunches(folder / "game-started.txt");
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].args, "exec_runfull");
  EXPECT_TRUE(fs::equivalent(launches[0].cwd, folder.path()));

  const auto start = Clock::now();
  EXPECT_FALSE(WaitUntilFileFree(game.wstring()));
  EXPECT_GT(SecondsSince(start), 2.5);

  // Once the game has ended its file is free again.
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  // Each failed call already waits several seconds, so the loop needs no sleep of its own. The 20
  // s deadline bounds it if the game never ends.
  while (!WaitUntilFileFree(game.wstring()) && Clock::now() < deadline) {
  }
  EXPECT_TRUE(WaitUntilFileFree(game.wstring()));
}

TEST(Files, AFileReleasedBeforeTheSecondAttemptIsFree) {
  TempFolder folder;
  const fs::path file = folder / "Game";
  testsupport::WriteFile(file, "x");
  // The holder lets go after 400 ms. The first check fails, a pause follows, and the second check
  // finds the file free: more than 0.5 s proves a pause, under 2.5 s proves there was only one.
  LockHolder holder(folder, file, 400);
  ASSERT_TRUE(holder.Holding());
  const auto start = Clock::now();
  EXPECT_TRUE(WaitUntilFileFree(file.wstring()));
  const double waited = SecondsSince(start);
  EXPECT_GT(waited, 0.5);  // one pause
  EXPECT_LT(waited, 2.5);  // not two
}

TEST(Files, InputFileReadsWhatOutputFileWrote) {
  TempFolder folder;
  const fs::path file = folder / "data.bin";
  std::string content;
  for (int i = 0; i < 300000; ++i) content.push_back(static_cast<char>(i * 7));

  // Pieces of every size around the gathering block, as a download writes them.
  OutputFile output;
  ASSERT_TRUE(output.Create(file.wstring()));
  // Piece sizes cycle, and the last piece is cut to what remains. One full cycle writes 282635
  // bytes; the next writes 1, then 10240, then only the remaining 7124.
  const std::size_t pieces[] = {1, 10240, 10240, 262144, 7, 3};
  std::size_t offset = 0;
  for (std::size_t i = 0; offset < content.size(); i = (i + 1) % std::size(pieces)) {
    const std::size_t size = std::min(pieces[i], content.size() - offset);
    ASSERT_TRUE(output.Write(content.data() + offset, size));
    offset += size;
  }
  ASSERT_TRUE(output.Sync());
  ASSERT_TRUE(output.Close());
  // A second Close on a closed file also returns true.
  EXPECT_TRUE(output.Close());

  InputFile input;
  ASSERT_TRUE(input.OpenShared(file.wstring()));
  std::string read;
  char buffer[65536];
  // The loop stops on any count that is not positive: 0 at end of file, or -1 as Read returns when
  // nothing is open.
  for (std::int64_t count; (count = input.Read(buffer, sizeof(buffer))) > 0;)
    read.append(buffer, static_cast<std::size_t>(count));
  EXPECT_EQ(read, content);

  // The identity taken from the open handle equals the one looked up by name, and its size is the
  // full content.
  FileIdentity open, byName;
  ASSERT_TRUE(input.Identity(open));
  ASSERT_TRUE(GetFileIdentity(file.wstring(), byName));
  EXPECT_EQ(open, byName);
  EXPECT_EQ(open.size, content.size());
  input.Close();
  EXPECT_FALSE(input.IsOpen());

  std::string bytes;
  ASSERT_TRUE(ReadFileExclusive(file.wstring(), bytes));
  EXPECT_EQ(bytes, content);
}

TEST(Files, OnlyRegularFilesOpenForReading) {
  TempFolder folder;
  fs::create_directory(folder / "folder");
  InputFile input;
  EXPECT_FALSE(input.OpenShared((folder / "folder").wstring()));
  EXPECT_FALSE(input.OpenShared((folder / "missing").wstring()));
  EXPECT_FALSE(input.IsOpen());
  // A failed open leaves the file closed, and Read on a closed file returns -1.
  EXPECT_EQ(input.Read(nullptr, 0), -1);
}

TEST(Files, ReplaceFileAtomicallyPutsTheSourceInPlace) {
  TempFolder folder;
  testsupport::WriteFile(folder / "temp.dat", "new");
  testsupport::WriteFile(folder / "target", "old");
  FileIdentity before;
  ASSERT_TRUE(GetFileIdentity((folder / "temp.dat").wstring(), before));
  ASSERT_TRUE(ReplaceFileAtomically((folder / "temp.dat").wstring(), (folder / "target").wstring()));
  EXPECT_EQ(testsupport::ReadFile(folder / "target"), "new");
  EXPECT_FALSE(fs::exists(folder / "temp.dat"));
  FileIdentity after;
  ASSERT_TRUE(GetFileIdentity((folder / "target").wstring(), after));
  // The target's inode after the replace is the source's inode from before: the source file itself
  // is moved into place, not copied.
  EXPECT_EQ(after.inode, before.inode);

  // A missing source fails and leaves the target as it was.
  EXPECT_FALSE(ReplaceFileAtomically((folder / "missing").wstring(), (folder / "target").wstring()));
  EXPECT_EQ(testsupport::ReadFile(folder / "target"), "new");
}

TEST(Files, OneFolderLockHolderAtATime) {
  TempFolder folder;
  const std::wstring lockFile = (folder / "Updater.lock").wstring();
  FolderLock first;
  // With 0 ms the acquire does not wait. The second holder then tries for at least its 300 ms
  // before reporting Busy, and gets the lock at once after Release.
  ASSERT_EQ(first.Acquire(lockFile, std::chrono::milliseconds(0)), FolderLock::Outcome::Held);
  FolderLock second;
  const auto start = Clock::now();
  EXPECT_EQ(second.Acquire(lockFile, std::chrono::milliseconds(300)), FolderLock::Outcome::Busy);
  EXPECT_GE(SecondsSince(start), 0.3);
  first.Release();
  EXPECT_EQ(second.Acquire(lockFile, std::chrono::milliseconds(0)), FolderLock::Outcome::Held);
  // The lock file is never removed or written: every Updater must meet the same file.
  EXPECT_TRUE(fs::exists(folder / "Updater.lock"));
  EXPECT_EQ(fs::file_size(folder / "Updater.lock"), 0u);
}

TEST(Files, OutputFileIsCreatedFreshAndAFolderIsNeverRemoved) {
  TempFolder folder;
  // The leftover is longer than what is written next, so the check shows Create truncates it.
  testsupport::WriteFile(folder / "temp.dat", "an old, longer leftover");
  OutputFile output;
  ASSERT_TRUE(output.Create((folder / "temp.dat").wstring()));
  ASSERT_TRUE(output.Write("new", 3));
  ASSERT_TRUE(output.Close());
  EXPECT_EQ(testsupport::ReadFile(folder / "temp.dat"), "new");

  fs::create_directory(folder / "taken");
  testsupport::WriteFile(folder / "taken" / "keep", "x");
  // Clearing first ensures that the fault read after the failure comes from this Create.
  ClearFileFault();
  EXPECT_FALSE(output.Create((folder / "taken").wstring()));
  EXPECT_EQ(LastFileFault().kind, FileFaultKind::IsFolder);
  EXPECT_TRUE(fs::exists(folder / "taken" / "keep"));
}

// A partial download reopened to go on: the kept bytes are handed back in order, what lies past
// them goes, and writing continues after them; a file shorter than the kept bytes, a folder or no
// file at all is not reopened.
TEST(Files, OutputFileReopensOnlyAFileWithTheKeptBytes) {
  TempFolder folder;
  const fs::path file = folder / "temp.dat";
  std::string content;
  for (int i = 0; i < 600000; ++i) content.push_back(static_cast<char>(i * 13));
  // 600000 bytes followed by the 12-byte tail "half-written". Reopen keeps the first 600000 bytes
  // and drops the tail.
  testsupport::WriteFile(file, content + "half-written");
  OutputFile output;
  std::string kept;
  const auto keep = [&kept](const char* data, std::size_t size) { kept.append(data, size); };
  ASSERT_TRUE(output.Reopen(file.wstring(), content.size(), keep));
  EXPECT_EQ(kept, content);
  ASSERT_TRUE(output.Write("+rest", 5));
  ASSERT_TRUE(output.Close());
  EXPECT_EQ(testsupport::ReadFile(file), content + "+rest");

  // The file now holds content.size()+5 bytes, so asking to keep content.size()+6 is one byte
  // short and is refused, as are a missing name and a folder.
  for (const fs::path& refused : {file, folder / "missing", folder.path()}) {
    kept.clear();
    EXPECT_FALSE(output.Reopen(refused.wstring(), content.size() + 6, keep)) << refused;
    EXPECT_FALSE(output.IsOpen());
  }
  EXPECT_EQ(testsupport::ReadFile(file), content + "+rest");  // untouched by the refusal
}

TEST(Files, LeftoversGoOnlyWhenTheyAreFilesOrEmptyFolders) {
  TempFolder folder;
  testsupport::WriteFile(folder / "file", "x");
  fs::create_directory(folder / "empty");
  fs::create_directory(folder / "full");
  testsupport::WriteFile(folder / "full" / "keep", "x");
  // A file and an empty folder go, a folder with contents stays, and a missing name is passed too.
  for (const char* name : {"file", "empty", "full", "missing"}) RemoveLeftover((folder / name).wstring());
  EXPECT_FALSE(fs::exists(folder / "file"));
  EXPECT_FALSE(fs::exists(folder / "empty"));
  EXPECT_TRUE(fs::exists(folder / "full" / "keep"));
}

TEST(Files, FoldersOfANewFileAreCreatedButNeverOverAFile) {
  TempFolder folder;
  // Only the folders above the file are made, never the file itself. A second call over existing
  // folders succeeds, while a path whose folder part is an existing file fails and leaves that
  // file untouched.
  EXPECT_TRUE(CreateFoldersFor((folder / "a" / "b" / "c.dat").wstring()));
  EXPECT_TRUE(fs::is_directory(folder / "a" / "b"));
  EXPECT_FALSE(fs::exists(folder / "a" / "b" / "c.dat"));
  EXPECT_TRUE(CreateFoldersFor((folder / "a" / "b" / "c.dat").wstring()));  // already there
  testsupport::WriteFile(folder / "f", "x");
  EXPECT_FALSE(CreateFoldersFor((folder / "f" / "g" / "h.dat").wstring()));
  EXPECT_EQ(testsupport::ReadFile(folder / "f"), "x");
}

}  // namespace
