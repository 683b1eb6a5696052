// Linux meanings of "in use", file modes and text conversion.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cerrno>
#include <thread>

#include "common/files.h"
#include "common/process.h"
#include "common/read_file_posix.h"
#include "common/text.h"
#include "tests/common/probe.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using testsupport::ScopedEnvironment;
using testsupport::TempFolder;

namespace {

// Masks st_mode with 07777, which keeps the permission bits plus setuid, setgid and sticky and
// drops the file-type bits.
mode_t ModeOf(const fs::path& path) {
  struct stat info {};
  stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

// The umask can only be read by setting it, so it is set to 0 and the old mask is put straight
// back. For example, a mask of 022 is returned and left in force.
mode_t Umask() {
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

// A new file's mode follows its bytes: ELF magic or "#!" gives 0755, anything else 0644, each cut
// by the umask. A lone "#" is not "#!", so it counts as data. With umask 022 the results are 0755
// and 0644. A replaced file keeps its permission bits but loses setuid (06755 becomes 0755) and
// sticky (01644 becomes 0644).
TEST(FilesPosix, ReplacedFilesKeepTheirModeAndNewOnesFollowTheirContent) {
  const mode_t mask = Umask();
  struct Case {
    const char* name;
    std::string content;
    int existingMode;  // -1: no file to replace
    mode_t expected;
  } cases[] = {
      {"elf", std::string("\x7f" "ELF\2\1\1", 7), -1, static_cast<mode_t>(0755 & ~mask)},
      {"script", "#!/bin/sh\nexit 0\n", -1, static_cast<mode_t>(0755 & ~mask)},
      {"data", "game=x\n", -1, static_cast<mode_t>(0644 & ~mask)},
      {"short", "#", -1, static_cast<mode_t>(0644 & ~mask)},
      {"keeps-private", "#!/bin/sh\n", 0600, 0600},
      {"keeps-executable", "data", 0750, 0750},
      {"drops-setuid", "data", 06755, 0755},
      {"drops-sticky", "data", 01644, 0644},
  };
  TempFolder folder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path source = folder / (std::string(c.name) + ".new"), target = folder / c.name;
    testsupport::WriteFile(source, c.content);
    // Only the old target's mode matters here; its content "old" is overwritten by the
    // replacement.
    if (c.existingMode >= 0) {
      testsupport::WriteFile(target, "old");
      chmod(target.c_str(), static_cast<mode_t>(c.existingMode));
    }
    ASSERT_TRUE(ReplaceFileAtomically(source.wstring(), target.wstring()));
    EXPECT_EQ(testsupport::ReadFile(target), c.content);
    EXPECT_EQ(ModeOf(target), c.expected);
  }
}

TEST(FilesPosix, AFifoNeverBlocksTheTestsOrTheWriter) {
  // A name taken by a FIFO (no writer, no reader) must not hang the in-use test, a read or the
  // creation of a download file.
  TempFolder folder;
  const fs::path fifo = folder / "Game";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  InputFile input;
  EXPECT_FALSE(input.OpenShared(fifo.wstring()));
  EXPECT_FALSE(input.OpenExclusive(fifo.wstring()));
  EXPECT_FALSE(WaitUntilFileFree(fifo.wstring()));  // not a file that can be free: after ~3 s
  // A download file is made fresh: the FIFO at its name goes, unopened.
  OutputFile output;
  // Create succeeds where the FIFO stood because it replaces the name instead of opening it.
  // symlink_status then shows a regular file, not the FIFO.
  EXPECT_TRUE(output.Create(fifo.wstring()));
  EXPECT_TRUE(output.Close());
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(fifo)));
}

// Create follows neither a symlink nor a hard link to the outside victim. Each name ends up as a
// regular file of its own, and the victim keeps its bytes and its setuid mode.
TEST(FilesPosix, NothingIsWrittenThroughALinkOrASecondName) {
  TempFolder folder;
  TempFolder outside;
  testsupport::WriteFile(outside / "victim", "outside");
  chmod((outside / "victim").c_str(), 04755);
  fs::create_symlink(outside / "victim", folder / "temp.dat");
  fs::create_hard_link(outside / "victim", folder / "second");
  for (const char* name : {"temp.dat", "second"}) {
    SCOPED_TRACE(name);
    OutputFile output;
    ASSERT_TRUE(output.Create((folder / name).wstring()));
    ASSERT_TRUE(output.Write("ours", 4));
    ASSERT_TRUE(output.Close());
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder / name)));
  }
  // A target that is a link is replaced itself; its mode comes from our bytes, not the link's.
  fs::create_symlink(outside / "victim", folder / "listed");
  ASSERT_TRUE(ReplaceFileAtomically((folder / "temp.dat").wstring(), (folder / "listed").wstring()));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder / "listed")));
  EXPECT_EQ(ModeOf(folder / "listed"), static_cast<mode_t>(0644 & ~Umask()));
  EXPECT_EQ(testsupport::ReadFile(outside / "victim"), "outside");
  EXPECT_EQ(ModeOf(outside / "victim"), 04755u);
  // A link planted at the source is not moved into place.
  fs::create_symlink(outside / "victim", folder / "planted");
  // A source that is a symlink is refused, and the target "second" keeps the bytes written into it
  // above.
  EXPECT_FALSE(ReplaceFileAtomically((folder / "planted").wstring(), (folder / "second").wstring()));
  EXPECT_EQ(testsupport::ReadFile(folder / "second"), "ours");
}

// Reopen, asked to keep 4 bytes, refuses a symlink, a second name of an outside file and a FIFO.
// It hands no bytes to the callback before refusing.
TEST(FilesPosix, APartialFileIsReopenedNeverThroughALinkOrASecondNameOrAFifo) {
  TempFolder folder;
  TempFolder outside;
  testsupport::WriteFile(outside / "victim", "outside bytes");
  fs::create_symlink(outside / "victim", folder / "temp.dat");
  fs::create_hard_link(outside / "victim", folder / "temp1.dat");
  ASSERT_EQ(mkfifo((folder / "temp2.dat").c_str(), 0644), 0);
  for (const char* name : {"temp.dat", "temp1.dat", "temp2.dat"}) {
    OutputFile output;
    bool handed = false;
    EXPECT_FALSE(output.Reopen((folder / name).wstring(), 4, [&](const char*, std::size_t) { handed = true; })) << name;
    EXPECT_FALSE(handed) << name;
  }
  EXPECT_EQ(testsupport::ReadFile(outside / "victim"), "outside bytes");
}

// The interpreter's open descriptor on the script is enough to make it not free; the 200 ms pause
// gives sh time to open it. Once the child is killed and reaped, the same file is free.
TEST(FilesPosix, AScriptHeldOpenByItsInterpreterIsNotFree) {
  TempFolder folder;
  const fs::path script = folder / "Game";
  testsupport::WriteFile(script, "#!/bin/sh\nsleep 30\n");
  const pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sh", "sh", script.c_str(), static_cast<char*>(nullptr));
    // Reached only if execl fails, so the child never returns into the test framework.
    _exit(127);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(WaitUntilFileFree(script.wstring()));
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  EXPECT_TRUE(WaitUntilFileFree(script.wstring()));
}

TEST(FilesPosix, FileExistsSeesADanglingLink) {
  TempFolder folder;
  // The link points at a name that does not exist, yet FileExists reports it. DeleteFileWithRetry
  // removes the link itself.
  fs::create_symlink(folder / "nowhere", folder / "link");
  EXPECT_TRUE(FileExists((folder / "link").wstring()));
  EXPECT_TRUE(DeleteFileWithRetry((folder / "link").wstring()));
  EXPECT_FALSE(fs::is_symlink(folder / "link"));
}

// A file is read whole up to its reader's limit, past a block too; one byte more is refused.
TEST(FilesPosix, AWholeFileIsReadUpToItsLimit) {
  TempFolder folder;
  const struct {
    std::size_t size;
    std::size_t limit;
    bool read;
  } cases[] = {{0, 0, true}, {10, 10, true}, {11, 10, false}, {200000, 200000, true}, {200001, 200000, false},
               {200000, kNoReadLimit, true}};
  for (const auto& item : cases) {
    SCOPED_TRACE(std::to_string(item.size) + " bytes, limit " + std::to_string(item.limit));
    std::string bytes(item.size, '\0');
    // Byte i is i*7 truncated to char, so the content varies, and a zero-filled or shifted read
    // cannot match by chance.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    testsupport::WriteFile(folder / "file", bytes);
    const std::optional<std::string> got = ReadWholeFile((folder / "file").string(), item.limit);
    EXPECT_EQ(got.has_value(), item.read);
    if (got) {
      EXPECT_EQ(*got, bytes);
    } else {
      // A refusal for size sets errno to EFBIG. For example, 11 bytes against a limit of 10 fail
      // this way, while exactly 10 are read.
      EXPECT_EQ(errno, EFBIG);
    }
  }
  // Besides the size cases, a missing name fails as well.
  EXPECT_FALSE(ReadWholeFile((folder / "missing").string()));
  EXPECT_FALSE(ReadWholeFile(folder.path().string()));  // a folder is no file to read
}

// Each byte 0 to 255 becomes the wide character of the same value and narrows back unchanged. A
// wide character above 255, such as the euro sign, narrows to '?'.
TEST(TextPosix, EveryByteSurvivesTheRoundTrip) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  const std::wstring wide = ToWide(all);
  ASSERT_EQ(wide.size(), 256u);
  for (int b = 0; b < 256; ++b) EXPECT_EQ(static_cast<int>(wide[static_cast<std::size_t>(b)]), b);
  EXPECT_EQ(ToNarrow(wide), all);
  EXPECT_EQ(ToNarrow(L"a\u20ACb"), "a?b");
}

TEST(TextPosix, NamesWithAnyBytesReachTheFileSystemUnchanged) {
  TempFolder folder;
  // ToWide keeps these non-UTF-8 bytes one for one, so FileExists and ReadFileExclusive reach the
  // very name written through std::filesystem.
  const std::string name = "caf\xe9-\xff\x80.dat";  // not UTF-8
  testsupport::WriteFile(folder.path() / name, "x");
  EXPECT_TRUE(FileExists(ToWide((folder.path() / name).string())));
  std::string bytes;
  EXPECT_TRUE(ReadFileExclusive(ToWide((folder.path() / name).string()), bytes));
  EXPECT_EQ(bytes, "x");
}

}  // namespace
