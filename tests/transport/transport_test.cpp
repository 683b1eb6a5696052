// The transport against the real update-server and against a scripted peer (peer.py) for what a
// real server cannot be made to do. run_with_servers.sh starts both and names them in
// KESTRUNE_TEST_SERVER, KESTRUNE_TEST_SERVER_ROOT, KESTRUNE_TEST_PEER and KESTRUNE_TEST_REFUSED.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/ascii_case.h"
#include "common/files.h"
#include "common/names.h"
#include "common/text.h"
#include "data/md5.h"
#include "tests/support/test_support.h"
#include "transport/server_address.h"
#include "transport/server_connection.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::CurrentFolder;
using testsupport::ReadFile;
using testsupport::TempFolder;
using testsupport::WriteFile;

namespace {

// The game folder that the server and the peer are asked for; GameFile and the queries build their
// paths from it.
constexpr const char* kGame = "kestrune-test";

// An unset variable gives an empty string, which SetUp treats as a missing address.
std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// KESTRUNE_UPDATE_SERVER for the next ConnectToServer. The text must outlive the call.
void PointServerAt(const std::string& address) {
  // Static, so the text handed to putenv stays alive after return; putenv is called again after
  // each assignment because the new text may sit in a new buffer.
  static std::string setting;
  setting = "KESTRUNE_UPDATE_SERVER=" + address;
  putenv(setting.data());
}

// A local generator, not testsupport::Pattern: it steps by 7 instead of 131, and the peer's bodies
// are compared against it, so the two must produce the same bytes. With seed 0, byte 36 is 252 mod
// 251 = 1.
std::string Pattern(std::size_t size, int seed = 0) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + seed) % 251);
  return bytes;
}

std::string FileQuery(const std::string& file) {
  // The query for one file under data/ of this game on this platform, in the form both the update
  // script and BeginDownload receive.
  return std::string("get=1&game=") + kGame + "&platform=" + names::kPlatform + "&dir=data&filename=" + file;
}

// kScriptPath joined to the file's query with "?", which is the path form BeginDownload takes for
// a file on the real server.
std::string FilePath(const std::string& file) { return std::string(kScriptPath) + "?" + FileQuery(file); }

// Reads the open download the way the update engine's loop does.
bool ReadDownload(DownloadManager& download) {
  // Read gives a count of zero at the end of the body, and only that marks the download finished.
  // A failed read or write returns false and leaves finished unset. bytesReceived adds up every
  // chunk that was written.
  internet::Request& request = *download.request;
  std::vector<char> chunk(kScriptChunkSize);
  for (;;) {
    std::uint32_t count = 0;
    if (!request.Read(chunk.data(), kScriptChunkSize, count)) return false;
    if (count == 0) {
      download.finished = true;
      return true;
    }
    if (!download.file.Write(chunk.data(), count)) return false;
    download.bytesReceived += count;
  }
}

// One GET sent straight through a connection, with its reply read in full.
struct Reply {
  // sent and read record how far Fetch got; the fields after them hold values only for the steps
  // that were reached.
  bool sent = false;
  bool read = false;
  bool headersBeforeSend = false;  // HeaderValue answered before the request was sent
  int status = 0;
  // Set only when the reply announced a length.
  std::optional<std::uint64_t> length;
  std::string body;
};

Reply Fetch(internet::Connection& connection, const std::string& path, std::string_view headers = {},
            const std::function<void(internet::Request&)>& inspect = nullptr) {
  // Each early return leaves the fields of the steps not reached at their defaults, so a caller
  // can tell where the request stopped.
  Reply reply;
  // A request that cannot be opened returns with sent still false.
  std::unique_ptr<internet::Request> request = connection.OpenRequest("GET", path, "*/*", REQUEST_CONTEXT, {});
  if (!request) return reply;
  // Asked before Send, so a test can check that no header is reported before any reply exists.
  reply.headersBeforeSend = request->HeaderValue("Content-Length").has_value();
  reply.sent = request->Send(headers, {});
  if (!reply.sent) return reply;
  reply.status = request->StatusCode();
  if (std::uint64_t length = 0; request->QueryContentLength(length)) reply.length = length;
  // inspect sees the request with its headers in and its body still unread.
  if (inspect) inspect(*request);
  std::vector<char> chunk(kScriptChunkSize);
  for (;;) {
    std::uint32_t count = 0;
    // A failed Read returns with read still false; a zero count ends the body.
    if (!request->Read(chunk.data(), kScriptChunkSize, count)) return reply;
    if (count == 0) break;
    reply.body.append(chunk.data(), count);
  }
  reply.read = true;
  return reply;
}

// Each test runs in a fresh temporary folder made current, with transfer limits at their defaults,
// and drops the shared server connection afterwards.
class Transport : public testing::Test {
 protected:
  void SetUp() override {
    server_ = Environment("KESTRUNE_TEST_SERVER");
    root_ = Environment("KESTRUNE_TEST_SERVER_ROOT");
    peer_ = Environment("KESTRUNE_TEST_PEER");
    refused_ = Environment("KESTRUNE_TEST_REFUSED");
    unanswered_ = Environment("KESTRUNE_TEST_UNANSWERED");
    // All five addresses must be set, as run_with_servers.sh does; if any one is missing the test
    // fails here.
    ASSERT_FALSE(server_.empty() || root_.empty() || peer_.empty() || refused_.empty() || unanswered_.empty())
        << "run through run_with_servers.sh";
    // Reset here and in TearDown, so a ShortLimits call in another test cannot shorten this one.
    internet::SetTransferLimits(internet::TransferLimits{});
  }
  void TearDown() override {
    // Drops the shared connection, so the next test's Connect starts from nothing.
    DisconnectFromServer(GetServerConnection());
    internet::SetTransferLimits(internet::TransferLimits{});
  }

  // Short limits, so that a case ended by one takes seconds.
  static void ShortLimits(std::chrono::milliseconds window = 2s, std::uint64_t floor = 1024) {
    // In field order: connect and header time-outs, stall window, then floor in bytes a second;
    // the defaults are 30 s, 60 s, 60 s and 1024.
    internet::SetTransferLimits(internet::TransferLimits{2s, 2s, window, floor});
  }

  void Connect(const std::string& address) {
    // ConnectToServer reads the address set here, with port 80 passed alongside it.
    PointServerAt(address);
    ASSERT_EQ(ConnectToServer(GetServerConnection(), 80, REQUEST_CONTEXT), Success);
  }

  fs::path GameFile(const std::string& file) const {
    // The source file on the server's disk, used to compare downloads against.
    return fs::path(root_) / kGame / names::kPlatform / "data" / file;
  }

  TransportStatus Script(RequestVerb verb, const char* query, std::string& reply, std::int32_t capacity) {
    // Four spare bytes past the capacity; received starts at -1 so that a call which never sets it
    // gives an empty reply through the max with 0.
    std::vector<char> buffer(static_cast<std::size_t>(capacity) + 4);
    std::int32_t received = -1;
    const TransportStatus status =
        RequestUpdateScript(GetServerConnection(), verb, query, buffer.data(), capacity, REQUEST_CONTEXT, received);
    reply.assign(buffer.data(), static_cast<std::size_t>(std::max(received, 0)));
    return status;
  }

  std::string server_, root_, peer_, refused_, unanswered_;
  // Declared before current_, so the folder exists when it becomes current, and on destruction the
  // old directory is restored before the folder is removed.
  TempFolder folder_;
  CurrentFolder current_{folder_.path()};
};

// ---- Against the real update-server ----

TEST_F(Transport, FetchesTheListingFromTheServer) {
  Connect(server_);
  // A listing asks with game and platform only, without get=1 or a file name.
  const std::string query = std::string("game=") + kGame + "&platform=" + names::kPlatform;
  std::string listing;
  ASSERT_EQ(Script(Get, query.c_str(), listing, 10240), Success);
  EXPECT_NE(listing.find("data"), std::string::npos) << listing;
  EXPECT_NE(listing.find("blob.bin"), std::string::npos) << listing;
  EXPECT_NE(listing.find("exact.bin"), std::string::npos) << listing;
}

TEST_F(Transport, DownloadsIntoTempThenReplacesTheTarget) {
  Connect(server_);
  // An older copy of the target, to show that it stays as it was until FinishDownload.
  WriteFile(folder_ / "blob.bin", "old content");
  DownloadManager download;
  ASSERT_TRUE(download.BeginDownload(FilePath("blob.bin"), "blob.bin"));
  // BeginDownload creates temp.dat in the current folder before any body is read.
  EXPECT_TRUE(fs::exists(folder_ / "temp.dat"));
  EXPECT_EQ(ReadFile(folder_ / "blob.bin"), "old content");  // untouched while downloading
  const std::string expected = ReadFile(GameFile("blob.bin"));
  EXPECT_EQ(download.contentLength, expected.size());
  ASSERT_TRUE(ReadDownload(download));
  EXPECT_EQ(download.bytesReceived, static_cast<std::int64_t>(expected.size()));
  // Replaces blob.bin with the content of temp.dat.
  ASSERT_TRUE(download.FinishDownload());
  EXPECT_EQ(ReadFile(folder_ / "blob.bin"), expected);
  EXPECT_FALSE(fs::exists(folder_ / "temp.dat"));
  EXPECT_FALSE(download.request);
}

TEST_F(Transport, EmptyFilesAndEmptyReplies) {
  Connect(server_);
  // Prefilled, so the test shows that an empty reply overwrites it.
  std::string reply = "x";
  const std::string query = FileQuery("empty.bin");
  EXPECT_EQ(Script(Get, query.c_str(), reply, 100), Success);
  EXPECT_EQ(reply, "");

  DownloadManager download;
  ASSERT_TRUE(download.BeginDownload(FilePath("empty.bin"), "empty.bin"));
  // An empty file counts as a normal download: length 0, the first read ends it, and
  // FinishDownload still creates the target.
  EXPECT_EQ(download.contentLength, 0u);
  ASSERT_TRUE(ReadDownload(download));
  EXPECT_TRUE(download.finished);
  ASSERT_TRUE(download.FinishDownload());
  EXPECT_TRUE(fs::exists(folder_ / "empty.bin"));
  EXPECT_EQ(fs::file_size(folder_ / "empty.bin"), 0u);
}

TEST_F(Transport, ScriptReplyCapacityIsExact) {
  Connect(server_);
  const std::string expected = ReadFile(GameFile("exact.bin"));
  // Larger than two chunks, so the capacity is reached only after several reads.
  ASSERT_GT(expected.size(), 2 * kScriptChunkSize);  // spans several reads
  const auto size = static_cast<std::int32_t>(expected.size());
  const std::string query = FileQuery("exact.bin");
  std::string reply;
  // A capacity equal to the size succeeds; one byte less fails and keeps the first size - 1 bytes.
  EXPECT_EQ(Script(Get, query.c_str(), reply, size), Success);
  EXPECT_EQ(reply, expected);
  EXPECT_NE(Script(Get, query.c_str(), reply, size - 1), Success);
  EXPECT_EQ(reply, expected.substr(0, expected.size() - 1));
  // A capacity on a chunk boundary, with the rest of the reply still to come.
  EXPECT_NE(Script(Get, query.c_str(), reply, static_cast<std::int32_t>(kScriptChunkSize)), Success);
  EXPECT_EQ(reply, expected.substr(0, kScriptChunkSize));
}

// A 404 from the server must neither start a download nor fill a script reply, and LastReplyStatus
// must still report it.
TEST_F(Transport, ErrorRepliesAreNeverTakenAsTheAnswer) {
  Connect(server_);
  DownloadManager download;
  EXPECT_FALSE(download.BeginDownload(FilePath("no-such-file.bin"), "missing.bin"));
  EXPECT_EQ(LastReplyStatus(), 404);
  // A refused reply leaves no request, no temp.dat and no target.
  EXPECT_FALSE(download.request);
  EXPECT_FALSE(fs::exists(folder_ / "temp.dat"));
  EXPECT_FALSE(fs::exists(folder_ / "missing.bin"));
  std::string reply;
  const std::string query = FileQuery("no-such-file.bin");
  EXPECT_EQ(Script(Get, query.c_str(), reply, 10240), Failed);
  EXPECT_EQ(LastReplyStatus(), 404);
  EXPECT_EQ(reply, "");

  // Every status outside 2xx, from the scripted peer; 2xx ones are answers.
  Connect(peer_);
  // 200 and 203 are answers and every other status is a failure; each round checks both the
  // download path and the script path.
  for (const int status : {200, 203, 300, 304, 400, 403, 404, 410, 500, 502, 503}) {
    SCOPED_TRACE(status);
    const bool answer = status >= 200 && status <= 299;
    const std::string path = "/status/" + std::to_string(status);
    DownloadManager attempt;
    EXPECT_EQ(attempt.BeginDownload(path, "out.bin"), answer);
    EXPECT_EQ(LastReplyStatus(), status);
    // An accepted download is abandoned, so temp.dat is gone for the check that follows in every
    // round.
    if (answer) attempt.AbandonDownload();
    EXPECT_FALSE(attempt.request);
    EXPECT_FALSE(fs::exists(folder_ / "temp.dat"));
    const std::string query = "status=" + std::to_string(status);
    EXPECT_EQ(Script(Get, query.c_str(), reply, 100) == Success, answer);
    EXPECT_EQ(LastReplyStatus(), status);
    // The peer's page for a 2xx status; for any other status the reply stays empty.
    EXPECT_EQ(reply, answer ? "a page that is wrong" : "");
  }
}

TEST_F(Transport, TargetThatCannotBeReplacedKeepsTempAndOldFile) {
  Connect(server_);
  // A non-empty folder as the target, so replacing it fails.
  fs::create_directory(folder_ / "busy");
  WriteFile(folder_ / "busy" / "inside.txt", "keep");
  DownloadManager download;
  ASSERT_TRUE(download.BeginDownload(FilePath("blob.bin"), "busy"));
  ASSERT_TRUE(ReadDownload(download));
  // The failed replace keeps the folder's file and leaves the complete download in temp.dat, yet
  // the request is still released.
  EXPECT_FALSE(download.FinishDownload());
  EXPECT_EQ(ReadFile(folder_ / "busy" / "inside.txt"), "keep");
  EXPECT_EQ(ReadFile(folder_ / "temp.dat"), ReadFile(GameFile("blob.bin")));
  EXPECT_FALSE(download.request);
}

TEST_F(Transport, EachDownloadOwnsItsRequestAndTemporaryFile) {
  Connect(server_);
  DownloadManager first;
  // A second temporary file name, so two downloads can be open at once without sharing temp.dat.
  DownloadManager second(L"temp1.dat");
  EXPECT_FALSE(second.BeginDownload(FilePath("small.txt"), ""));  // no target: nothing is sent
  EXPECT_FALSE(second.request);
  ASSERT_TRUE(first.BeginDownload(FilePath("blob.bin"), "one.bin"));
  ASSERT_TRUE(second.BeginDownload(FilePath("small.txt"), "small.txt"));
  // Distinct requests show that the two downloads do not share one.
  EXPECT_NE(first.request.get(), second.request.get());
  EXPECT_TRUE(fs::exists(folder_ / "temp.dat"));
  EXPECT_TRUE(fs::exists(folder_ / "temp1.dat"));
  ASSERT_TRUE(ReadDownload(second));
  ASSERT_TRUE(second.FinishDownload());
  EXPECT_EQ(ReadFile(folder_ / "small.txt"), ReadFile(GameFile("small.txt")));
  // Abandoning removes temp.dat and never creates one.bin; temp1.dat was already used up by the
  // second download's finish.
  first.AbandonDownload();
  EXPECT_FALSE(first.request);
  EXPECT_FALSE(fs::exists(folder_ / "temp.dat"));
  EXPECT_FALSE(fs::exists(folder_ / "temp1.dat"));
  EXPECT_FALSE(fs::exists(folder_ / "one.bin"));
}

// Disconnecting while not connected succeeds, and a request needs both a connection and a buffer
// with room.
TEST_F(Transport, ConnectionStatesAndRefusals) {
  ServerConnection& connection = GetServerConnection();
  EXPECT_EQ(DisconnectFromServer(connection), Success);
  std::string reply;
  EXPECT_EQ(Script(Get, nullptr, reply, 100), Failed);  // not connected: nothing is sent
  Connect(server_);
  Connect(server_);  // a second connect replaces the first
  EXPECT_TRUE(connection.hConnect);
  std::int32_t received = 5;
  char buffer[8];
  // Zero capacity fails and also sets received to 0, replacing the 5 stored in it beforehand.
  EXPECT_EQ(RequestUpdateScript(connection, Get, nullptr, buffer, 0, REQUEST_CONTEXT, received), Failed);
  EXPECT_EQ(received, 0);
  // A null buffer with room fails as well.
  EXPECT_EQ(RequestUpdateScript(connection, Get, nullptr, nullptr, 8, REQUEST_CONTEXT, received), Failed);
  EXPECT_EQ(DisconnectFromServer(connection), Success);
  EXPECT_FALSE(connection.hConnect);

  // An address that does not parse fails the connect and leaves no connection.
  PointServerAt("not a host name");
  EXPECT_EQ(ConnectToServer(connection, 80, REQUEST_CONTEXT), Failed);
  EXPECT_FALSE(connection.hConnect);
}

TEST_F(Transport, LargeFileSizesAreCarriedInFull) {
  // About ten seconds of loopback and disk: asked for with KESTRUNE_TEST_BIG=1.
  if (Environment("KESTRUNE_TEST_BIG") != "1") GTEST_SKIP() << "set KESTRUNE_TEST_BIG=1 to download 2 GiB";
  // 2^31 + 12345 = 2,147,495,993 bytes, more than a signed 32-bit count can hold.
  const std::uint64_t size = (std::uint64_t{1} << 31) + 12345;  // past 2 GiB
  const fs::path source = GameFile("big.bin");
  {
    // The empty file is created in its own scope, so it is closed before resize_file.
    std::ofstream create(source, std::ios::binary);
  }
  fs::resize_file(source, size);  // sparse: costs no disk on the server side
  Connect(server_);
  DownloadManager download;
  ASSERT_TRUE(download.BeginDownload(FilePath("big.bin"), "big.bin"));
  EXPECT_EQ(download.contentLength, size);
  const bool read = ReadDownload(download);
  // Removed before the assertion, so a failed read still deletes the file from the server's tree.
  fs::remove(source);
  ASSERT_TRUE(read);
  EXPECT_EQ(download.bytesReceived, static_cast<std::int64_t>(size));
  ASSERT_TRUE(download.FinishDownload());
  EXPECT_EQ(fs::file_size(folder_ / "big.bin"), size);
}

// Range requests as a resumed download sends them, and the headers that tell whether the part
// belongs to the same file: with and without persistent connections.
TEST_F(Transport, RangeRepliesCarryThePartAndTheFilesIdentity) {
  const std::string file = ReadFile(GameFile("blob.bin"));
  // The rows' ranges and Content-Range values depend on this size.
  ASSERT_EQ(file.size(), 300000u);
  const auto digest = GetFileMd5(GameFile("blob.bin").string());
  ASSERT_TRUE(digest);
  // Each row holds the Range header sent, the status expected, where the body starts in the file,
  // and the Content-Range expected. For bytes=123457-, the body is 300000 - 123457 = 176543 bytes.
  struct Row {
    const char* range;  // the header line; empty: none
    int status;
    std::size_t from;          // the body is the file from here on
    const char* contentRange;  // null: none
  };
  const Row rows[] = {
      {"", 200, 0, nullptr},
      {"Range: bytes=0-", 206, 0, "bytes 0-299999/300000"},
      {"Range: bytes=123457-", 206, 123457, "bytes 123457-299999/300000"},
      {"Range: bytes=299999-", 206, 299999, "bytes 299999-299999/300000"},
      {"Range: bytes=300000-", 416, 0, "bytes */300000"},
  };
  // Each mode gets a fresh connection and runs every row.
  for (const bool persistent : {false, true}) {
    Connect(server_);
    GetServerConnection().hConnect->SetPersistent(persistent);
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.range) + (persistent ? ", persistent" : ""));
      std::optional<std::string> etag, etagAnyCase, lastModified, contentRange, absent;
      const Reply reply =
          Fetch(*GetServerConnection().hConnect, FilePath("blob.bin"), row.range, [&](internet::Request& request) {
            etag = request.HeaderValue("ETag");
            // Asked in odd letter case, which must give the same value as ETag.
            etagAnyCase = request.HeaderValue("etAG");
            lastModified = request.HeaderValue("Last-Modified");
            contentRange = request.HeaderValue("Content-Range");
            absent = request.HeaderValue("X-Not-Sent");
          });
      ASSERT_TRUE(reply.sent);
      EXPECT_FALSE(reply.headersBeforeSend);
      EXPECT_EQ(reply.status, row.status);
      // A null contentRange in the row means the reply must carry none.
      EXPECT_EQ(contentRange, row.contentRange ? std::optional<std::string>(row.contentRange) : std::nullopt);
      EXPECT_FALSE(absent);
      // Only 2xx rows continue past here, since a 416 reply has no part of the file to compare.
      if (row.status >= 300) continue;
      ASSERT_TRUE(reply.read);
      // Content-Length is the length of the part: 176543 for bytes=123457-, not 300000.
      EXPECT_EQ(reply.length, file.size() - row.from);  // a part's length, not the file's
      EXPECT_TRUE(reply.body == file.substr(row.from)) << reply.body.size() << " bytes";
      // ETag is the file's MD5 in quotes and is the same for every part, so a resumed download can
      // tell that the part belongs to the same file.
      EXPECT_EQ(etag, "\"" + *digest + "\"");
      EXPECT_EQ(etagAnyCase, etag);
      ASSERT_TRUE(lastModified);
      // Last-Modified is in HTTP date form, which ends in GMT.
      EXPECT_NE(lastModified->find("GMT"), std::string::npos) << *lastModified;
    }
  }
}

// Several threads, one request each at a time, through one persistent connection: every reply is
// the one its thread asked for.
TEST_F(Transport, PersistentRequestsOnSeveralThreadsGetTheirOwnReplies) {
  struct Ask {
    const char* file;
    std::size_t from;
  };
  // Whole files and ranged parts mixed together, including a part of exact.bin from byte 24999.
  const Ask asks[] = {{"blob.bin", 0}, {"exact.bin", 0}, {"small.txt", 0}, {"blob.bin", 1000}, {"exact.bin", 24999}};
  std::vector<std::string> files;
  for (const Ask& ask : asks) files.push_back(ReadFile(GameFile(ask.file)));
  Connect(server_);
  internet::Connection& connection = *GetServerConnection().hConnect;
  connection.SetPersistent(true);
  // Four threads each ask for all five, three rounds over.
  constexpr int kThreads = 4;
  constexpr int kRounds = 3;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread starts at its own offset in asks: thread 1 asks for asks[1] first and asks[0]
    // last, because for i = 4, (4 + 1) % 5 = 0.
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        for (std::size_t i = 0; i < std::size(asks); ++i) {
          const Ask& ask = asks[(i + static_cast<std::size_t>(t)) % std::size(asks)];
          const std::string& file = files[(i + static_cast<std::size_t>(t)) % std::size(asks)];
          const std::string range = ask.from ? "Range: bytes=" + std::to_string(ask.from) + "-" : "";
          const Reply reply = Fetch(connection, FilePath(ask.file), range);
          // A wrong status, a short read or a body that is not the asked part is written into that
          // thread's own string; the strings are read only after join.
          if (!reply.read || reply.status != (ask.from ? 206 : 200) || reply.body != file.substr(ask.from)) {
            failures[t] += std::string(ask.file) + " from " + std::to_string(ask.from) + ": status " +
                           std::to_string(reply.status) + ", " + std::to_string(reply.body.size()) + " bytes; ";
          }
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

// ---- Against the scripted peer ----

// The peer numbers its network connections: a persistent connection's requests on eight threads
// (more than libcurl keeps per transfer unless told) share about one each, and without it each
// request has its own. Every other reply is big enough to be read in many pieces.
TEST_F(Transport, NetworkConnectionsAreReusedOnlyWhenPersistent) {
  // Odd rounds ask for /big: /keep/2/1/big, then /keep/2/2.
  const auto KeepPath = [](int thread, int round) {
    return "/keep/" + std::to_string(thread) + "/" + std::to_string(round) + (round % 2 ? "/big" : "");
  };
  // 8 threads x 5 rounds = 40 requests in each mode.
  constexpr int kThreads = 8;
  constexpr int kRounds = 5;
  for (const bool persistent : {false, true}) {
    SCOPED_TRACE(persistent ? "persistent" : "not persistent");
    Connect(peer_);
    internet::Connection& connection = *GetServerConnection().hConnect;
    connection.SetPersistent(persistent);
    std::vector<std::vector<std::string>> bodies(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int round = 0; round < kRounds; ++round) {
          // Each reply's first line names the connection it came on and the path it answered.
          const Reply reply = Fetch(connection, KeepPath(t, round));
          // A failed fetch records a line that fails the prefix check below.
          bodies[t].push_back(reply.read ? reply.body : "failed " + KeepPath(t, round));
        }
      });
    }
    for (auto& thread : threads) thread.join();
    std::set<std::string> used;
    for (int t = 0; t < kThreads; ++t) {
      for (int round = 0; round < kRounds; ++round) {
        const std::string& body = bodies[t][round];
        // For "connection 3 /keep/2/1/big", the last space splits "connection 3", the key kept in
        // used, from the path.
        const std::string line = body.substr(0, body.find('\n'));
        const auto space = line.rfind(' ');
        ASSERT_TRUE(line.rfind("connection ", 0) == 0 && space != std::string::npos) << line;
        EXPECT_EQ(line.substr(space + 1), KeepPath(t, round));
        // A /big reply is its first line, its newline, and 300000 more bytes.
        EXPECT_EQ(body.size(), line.size() + 1 + (round % 2 ? 300000 : 0));
        used.insert(line.substr(0, space));
      }
    }
    if (persistent) {
      // Persistent: at most two network connections per thread, however many requests are made.
      EXPECT_LE(used.size(), static_cast<std::size_t>(2 * kThreads));
    } else {
      // Not persistent: 40 replies from 40 different connections.
      EXPECT_EQ(used.size(), static_cast<std::size_t>(kThreads * kRounds));
    }
  }
}

// Each row: what the transport was asked, and what must reach the server byte for byte.
struct WireCase {
  const char* name;
  RequestVerb verb;
  const char* query;  // null: none
  // Sent through DownloadManager instead of the update script.
  bool download;
  // The exact first line the peer must see.
  const char* requestLine;
  // The one Accept value the head must carry.
  const char* accept;
  // Persistent requests go out as HTTP/1.1 and the others as HTTP/1.0.
  bool persistent = false;
  const char* range = nullptr;  // a Range header line sent with a download, which must arrive as it is
};

TEST_F(Transport, WhatTheServerSees) {
  const std::string listingQuery = std::string("game=") + kGame + "&platform=" + names::kPlatform;
  // The peer's echo path, with the query that a download of a.txt sends.
  const std::string downloadPath = "/echo?get=1&game=" + std::string(kGame) + "&platform=" + names::kPlatform +
                                   "&dir=data&filename=a.txt";
  const std::string getLine = "GET /web/update.php?" + listingQuery + " HTTP/1.0";
  const std::string downloadLine = "GET " + downloadPath + " HTTP/1.0";
  const std::string getLine11 = "GET /web/update.php?" + listingQuery + " HTTP/1.1";
  const std::string downloadLine11 = "GET " + downloadPath + " HTTP/1.1";
  const WireCase cases[] = {
      {"listing GET with query", Get, listingQuery.c_str(), false, getLine.c_str(), "text/*"},
      {"GET without query", Get, nullptr, false, "GET /web/update.php HTTP/1.0", "text/*"},
      {"POST with query", Post, listingQuery.c_str(), false, "POST /web/update.php HTTP/1.0", "text/*"},
      {"download", Get, nullptr, true, downloadLine.c_str(), "*/*"},
      {"download with a range", Get, nullptr, true, downloadLine.c_str(), "*/*", false, "Range: bytes=5-"},
      {"persistent listing GET", Get, listingQuery.c_str(), false, getLine11.c_str(), "text/*", true},
      {"persistent POST", Post, listingQuery.c_str(), false, "POST /web/update.php HTTP/1.1", "text/*", true},
      {"persistent download", Get, nullptr, true, downloadLine11.c_str(), "*/*", true},
      {"persistent download with a range", Get, nullptr, true, downloadLine11.c_str(), "*/*", true,
       "Range: bytes=123-"},
  };
  for (const WireCase& c : cases) {
    SCOPED_TRACE(c.name);
    Connect(peer_);
    GetServerConnection().hConnect->SetPersistent(c.persistent);
    std::string seen;
    // A range goes through Fetch with its header, a download through DownloadManager, and the rest
    // through the update script; in each case the body is what the peer echoed back.
    if (c.range) {
      const Reply reply = Fetch(*GetServerConnection().hConnect, downloadPath, c.range);
      ASSERT_TRUE(reply.read);
      seen = reply.body;
    } else if (c.download) {
      DownloadManager download;
      ASSERT_TRUE(download.BeginDownload(downloadPath, "seen.txt"));
      ASSERT_TRUE(ReadDownload(download));
      ASSERT_TRUE(download.FinishDownload());
      seen = ReadFile(folder_ / "seen.txt");
    } else {
      ASSERT_EQ(Script(c.verb, c.query, seen, 10240), Success);
    }
    // The echoed request's head ends at the first blank line, and its body follows.
    const auto headEnd = seen.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos) << seen;
    // Keeps the last header's CRLF, so every line in the loop below ends at one.
    const std::string head = seen.substr(0, headEnd + 2);
    const std::string body = seen.substr(headEnd + 4);
    EXPECT_EQ(head.substr(0, head.find("\r\n")), c.requestLine);
    std::vector<std::string> lines;
    // Starts after the request line and collects each header line.
    for (std::size_t at = head.find("\r\n") + 2; at < head.size();) {
      const auto end = head.find("\r\n", at);
      lines.push_back(head.substr(at, end - at));
      at = end + 2;
    }
    // Counts the header lines that start with prefix, ignoring ASCII case.
    auto count = [&](const std::string& prefix) {
      int n = 0;
      for (const auto& line : lines) {
        if (StartsWithIgnoringAsciiCase(line, prefix)) {
          ++n;
        }
      }
      return n;
    };
    // Exactly one Accept line, and it carries this case's value.
    EXPECT_EQ(count(std::string("Accept: ") + c.accept), 1) << head;
    EXPECT_EQ(count("Accept:"), 1) << head;
    EXPECT_EQ(count("User-Agent: KestruneClientApplication"), 1) << head;
    EXPECT_EQ(count("Pragma: no-cache"), 1) << head;
    // No Expect header is sent; Range appears only with a ranged download, and exactly as given.
    EXPECT_EQ(count("Expect:"), 0) << head;
    EXPECT_EQ(count("Range:"), c.range ? 1 : 0) << head;
    if (c.range) {
      EXPECT_EQ(count(c.range), 1) << head;
    }
    // With a query, the form Content-Type is sent once and the query is the body, for GET as for
    // POST; without a query there is no Content-Type and no body.
    if (c.query) {
      EXPECT_EQ(count(kFormHeader), 1) << head;
      EXPECT_EQ(body, c.query);
    } else {
      EXPECT_EQ(count("Content-Type:"), 0) << head;
      EXPECT_EQ(body, "");
    }
  }
}

// The peer sends no Content-Length: the length reads as 0, and the body is read until the peer
// closes.
TEST_F(Transport, ReplyWithoutLengthIsReadToItsEnd) {
  Connect(peer_);
  DownloadManager download;
  ASSERT_TRUE(download.BeginDownload("/nolength", "out.bin"));
  EXPECT_EQ(download.contentLength, 0u);
  ASSERT_TRUE(ReadDownload(download));
  ASSERT_TRUE(download.FinishDownload());
  EXPECT_EQ(ReadFile(folder_ / "out.bin"), Pattern(30000));
}

// The peer answers /moved with a redirect to the file; the download sees the final reply's
// headers.
TEST_F(Transport, RedirectsAreFollowedToTheFile) {
  Connect(peer_);
  DownloadManager download;
  ASSERT_TRUE(download.BeginDownload("/moved", "out.bin"));
  EXPECT_EQ(download.contentLength, 0u);  // the final reply's, not the redirect's
  EXPECT_FALSE(download.request->HeaderValue("Location"));
  EXPECT_EQ(download.request->HeaderValue("content-type"), "application/octet-stream");
  ASSERT_TRUE(ReadDownload(download));
  ASSERT_TRUE(download.FinishDownload());
  EXPECT_EQ(ReadFile(folder_ / "out.bin"), Pattern(30000));
}

// The peer announces 10 bytes and sends more; only the 10 are read and written.
TEST_F(Transport, BytesPastTheAnnouncedLengthAreCut) {
  Connect(peer_);
  DownloadManager download;
  ASSERT_TRUE(download.BeginDownload("/extra", "out.bin"));
  EXPECT_EQ(download.contentLength, 10u);
  ASSERT_TRUE(ReadDownload(download));
  EXPECT_EQ(download.bytesReceived, 10);
  ASSERT_TRUE(download.FinishDownload());
  EXPECT_EQ(ReadFile(folder_ / "out.bin"), Pattern(10));
}

// The peer closes after part of its 100000 bytes; the read fails without being taken for a cancel,
// and the old file survives.
TEST_F(Transport, ConnectionCutMidBodyFails) {
  Connect(peer_);
  WriteFile(folder_ / "out.bin", "old");
  DownloadManager download;
  ASSERT_TRUE(download.BeginDownload("/cut", "out.bin"));
  EXPECT_EQ(download.contentLength, 100000u);
  EXPECT_FALSE(ReadDownload(download));
  EXPECT_NE(internet::LastError(), internet::Error::Cancelled);
  EXPECT_LT(download.bytesReceived, 100000);
  download.AbandonDownload();
  EXPECT_EQ(ReadFile(folder_ / "out.bin"), "old");
  EXPECT_FALSE(fs::exists(folder_ / "temp.dat"));
}

// With a 2 s window, the peer's 1000 bytes followed by silence must end as a time-out well before
// 15 s.
TEST_F(Transport, StalledBodyTimesOut) {
  ShortLimits();
  Connect(peer_);
  DownloadManager download;
  ASSERT_TRUE(download.BeginDownload("/stall", "out.bin"));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ReadDownload(download));
  EXPECT_EQ(internet::LastError(), internet::Error::TimedOut);
  EXPECT_EQ(download.bytesReceived, 1000);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  download.AbandonDownload();
}

// /huge announces 5 GiB + 1 = 5368709121 bytes, past 32 bits; /toolong announces 2^63, which must
// read as 0, meaning unknown.
TEST_F(Transport, LengthsPast32BitsAreAnnouncedInFullAndPast63AreUnknown) {
  const std::pair<const char*, std::uint64_t> rows[] = {
      {"/huge", 5368709121u},  // 5 GiB + 1
      {"/toolong", 0u},        // 2^63: no file is that long, and it must never read as negative
  };
  Connect(peer_);
  for (const auto& [path, length] : rows) {
    SCOPED_TRACE(path);
    DownloadManager download;
    // Each row checks only the announced length, then abandons without reading.
    ASSERT_TRUE(download.BeginDownload(path, "out.bin"));
    EXPECT_EQ(download.contentLength, length);
    download.AbandonDownload();
  }
}

TEST_F(Transport, SlowButLiveServerIsNotCutOff) {
  // The window needs 3 s x 100 = 300 bytes, and the peer's pace of about 670 bytes a second, with
  // its pauses, stays above that, so no stall is expected.
  ShortLimits(3s, 100);  // /slow moves about 670 bytes a second, with 1.5 s pauses
  Connect(peer_);
  DownloadManager download;
  // A cancel probe that always answers no.
  ASSERT_TRUE(download.BeginDownload("/slow", "out.bin", {[] { return false; }, nullptr}));
  ASSERT_TRUE(ReadDownload(download));
  ASSERT_TRUE(download.FinishDownload());
  EXPECT_EQ(ReadFile(folder_ / "out.bin"), Pattern(4000));
}

TEST_F(Transport, CancelEndsAStalledReadPromptly) {
  Connect(peer_);  // default time-outs: only the cancel can end this read early
  DownloadManager download;
  std::atomic<bool> abort{false};
  // max keeps the probe quiet while BeginDownload runs; the cancel time is set only once the
  // request is open.
  auto cancelAt = std::chrono::steady_clock::time_point::max();
  auto probe = [&] { return abort.load() || std::chrono::steady_clock::now() >= cancelAt; };
  ASSERT_TRUE(download.BeginDownload("/stall", "out.bin", {probe, nullptr}));
  cancelAt = std::chrono::steady_clock::now() + 500ms;
  EXPECT_FALSE(ReadDownload(download));
  // Lateness is measured from the cancel time, not from the start of the read.
  const auto late = std::chrono::steady_clock::now() - cancelAt;
  EXPECT_EQ(internet::LastError(), internet::Error::Cancelled);
  EXPECT_LT(late, 1500ms) << std::chrono::duration_cast<std::chrono::milliseconds>(late).count() << " ms";
  download.AbandonDownload();
  EXPECT_FALSE(fs::exists(folder_ / "temp.dat"));
}

// What ends one attempt: Error::None when it succeeded.
internet::Error Attempt(bool download, const std::string& keyword, const internet::TransferControl& control) {
  if (!download) {
    // Four bytes past the 10240 capacity, as Script also allows.
    std::vector<char> buffer(10244);
    std::int32_t received = 0;
    const std::string query = "game=" + keyword;
    const TransportStatus status = RequestUpdateScript(GetServerConnection(), Get, query.c_str(), buffer.data(),
                                                       10240, REQUEST_CONTEXT, received, control);
    return status == Success ? internet::Error::None : internet::LastError();
  }
  DownloadManager transfer;
  if (!transfer.BeginDownload("/" + keyword, "out.bin", control)) return internet::LastError();
  const bool read = ReadDownload(transfer);
  const internet::Error error = read ? internet::Error::None : internet::LastError();
  transfer.AbandonDownload();
  return error;
}

// Every wait of a request ends by its limit, or promptly by the cancel probe, whatever trickle
// keeps the connection alive: for the update script and for a download.
TEST_F(Transport, EveryWaitEndsByItsLimitOrByCancel) {
  struct Phase {
    const char* name;
    bool unanswered;      // the server never accepts the connection
    const char* keyword;  // what the peer does
  };
  // Four phases, each tried with both kinds of request and ended both by the limit and by cancel:
  // 16 attempts, each under 10 s.
  const Phase phases[] = {
      {"connecting", true, "silent"},
      {"waiting for the headers", false, "silent"},
      {"headers that trickle", false, "trickle-head"},
      {"a body that trickles", false, "trickle-body"},
  };
  using Clock = std::chrono::steady_clock;
  for (const Phase& phase : phases) {
    for (const bool download : {false, true}) {
      for (const bool cancel : {false, true}) {
        SCOPED_TRACE(std::string(phase.name) + (download ? ", download" : ", update script") +
                     (cancel ? ", cancelled" : ", by the limit"));
        ShortLimits();
        Connect(phase.unanswered ? unanswered_ : peer_);
        const auto start = Clock::now();
        // The cancel comes at 300 ms, well inside the 2 s limits, so a cancelled attempt must end
        // as Cancelled, not TimedOut.
        const auto cancelAt = cancel ? start + 300ms : Clock::time_point::max();
        // time_point::max when not cancelling, so only the limit can end the wait.
        const internet::TransferControl control{[cancelAt] { return Clock::now() >= cancelAt; }, nullptr};
        EXPECT_EQ(Attempt(download, phase.keyword, control),
                  cancel ? internet::Error::Cancelled : internet::Error::TimedOut);
        EXPECT_LT(Clock::now() - start, 10s);
        // A download ended by either means leaves no temp.dat.
        EXPECT_FALSE(fs::exists(folder_ / "temp.dat"));
      }
    }
  }
}

// A refused port shows as CannotConnect only once something is sent, through each of the three
// ways of sending.
TEST_F(Transport, RefusedPortFailsTheSendNotTheConnect) {
  Connect(refused_);  // the connect itself contacts nobody
  std::string reply;
  EXPECT_EQ(Script(Get, "game=x", reply, 100), CannotConnect);
  EXPECT_EQ(reply, "");
  DownloadManager download;
  EXPECT_FALSE(download.BeginDownload("/echo", "out.bin"));
  EXPECT_FALSE(download.request);
  EXPECT_FALSE(fs::exists(folder_ / "temp.dat"));
  std::uint64_t length = 0;
  std::unique_ptr<internet::Request> request;
  // Calling OpenDownloadRequest directly leaves its request empty too.
  EXPECT_EQ(OpenDownloadRequest(GetServerConnection(), Get, "/echo", length, REQUEST_CONTEXT, request), CannotConnect);
  EXPECT_FALSE(request);
}

// Why a request failed, as far as the server's own address tells: its host refusing or resetting
// the connection, or a 5xx, is the server; a name that does not resolve is the network. A reply
// that is not 2xx is never the answer, and its status is kept.
TEST_F(Transport, FailuresTellTheServerFromTheNetwork) {
  // Each case gives where to connect, what to ask, the status expected, the reply status kept, and
  // the side blamed.
  struct Case {
    const char* name;
    std::string address;
    const char* query;
    TransportStatus status;
    int replyStatus;
    FailureSide side;
  };
  const std::vector<Case> cases = {
      {"a closed port", refused_, "game=x", CannotConnect, 0, FailureSide::Server},
      {"a name that does not resolve", "updates.kestrune-test.invalid:8080", "game=x", CannotConnect, 0,
       FailureSide::Network},
      {"a reset connection", peer_, "game=x&reset=1", Failed, 0, FailureSide::Server},
      {"a 503 reply", peer_, "game=x&status=503", Failed, 503, FailureSide::Server},
      {"a 404 reply", peer_, "game=x&status=404", Failed, 404, FailureSide::Unknown},
      {"a 200 reply", peer_, "game=x", Success, 200, FailureSide::Unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connect(c.address);
    std::string reply;
    EXPECT_EQ(Script(Get, c.query, reply, 4096), c.status);
    EXPECT_EQ(LastReplyStatus(), c.replyStatus);
    // The side is checked only for failures; a 404 is blamed on neither side.
    if (c.status != Success) {
      EXPECT_EQ(LastFailureSide(), c.side);
    }
    // Each case then connects anew to its own address.
    DisconnectFromServer(GetServerConnection());
  }
}

// As many requests as the parallel downloads use may be open at once on one persistent
// connection, each with its headers in: none waits in a queue for another to finish its body.
TEST_F(Transport, SixteenPersistentRequestsAreOpenAtOnce) {
  // Short limits, so a request stuck behind another fails within seconds instead of hanging.
  ShortLimits();
  Connect(peer_);
  GetServerConnection().hConnect->SetPersistent(true);
  // Requests stay in this vector, all open at once, until the test ends.
  std::vector<std::unique_ptr<internet::Request>> open;
  for (int i = 0; i < 16; ++i) {
    SCOPED_TRACE(i);
    // /trickle-body keeps each body open, so every earlier request still holds its reply when the
    // next one is sent.
    open.push_back(GetServerConnection().hConnect->OpenRequest("GET", "/trickle-body", "*/*", REQUEST_CONTEXT, {}));
    ASSERT_TRUE(open.back());
    // The last error is printed as a number when the send fails.
    ASSERT_TRUE(open.back()->Send({}, {})) << static_cast<int>(internet::LastError());
    EXPECT_EQ(open.back()->StatusCode(), 200);
  }
}

// A persistent request left before its body ends must not hand its connection, with the rest of
// that body still in it, to the next request; and a request may outlive its connection object.
TEST_F(Transport, PersistentRequestsLeftEarlyOrOrphanedStayApart) {
  // A /big reply, so a request left early leaves most of its body unread on its connection.
  const std::string big = "/keep/first/big";
  struct Row {
    const char* name;
    int reads;            // reads of the first reply before it is left; -1: all
    bool dropConnection;  // the connection object goes while the first request is open
  };
  const Row rows[] = {
      {"left after the headers", 0, false},
      {"left after one read", 1, false},
      {"read to the end after its connection went", -1, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Connect(peer_);
    GetServerConnection().hConnect->SetPersistent(true);
    auto first = GetServerConnection().hConnect->OpenRequest("GET", big, "*/*", REQUEST_CONTEXT, {});
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->Send({}, {}));
    // Drops the connection object while the first request is still open and sent.
    if (row.dropConnection) GetServerConnection().hConnect.reset();
    std::string body;
    std::vector<char> chunk(kScriptChunkSize);
    // reads < 0 reads to the end; otherwise the loop stops after that many reads, possibly none.
    for (int read = 0; row.reads < 0 || read < row.reads; ++read) {
      std::uint32_t count = 0;
      ASSERT_TRUE(first->Read(chunk.data(), kScriptChunkSize, count));
      if (count == 0) break;
      body.append(chunk.data(), count);
    }
    if (row.reads < 0) {
      // A first line, its newline, and 300000 bytes.
      EXPECT_EQ(body.size(), body.find('\n') + 1 + 300000);
    }
    // The first request goes before the next ones are sent, whether or not the rest of its body
    // was read.
    first.reset();
    if (row.dropConnection) {
      // A new connection for the next requests, since the old object is gone.
      Connect(peer_);
      GetServerConnection().hConnect->SetPersistent(true);
    }
    for (const char* next : {"/keep/second", "/keep/third"}) {
      const Reply reply = Fetch(*GetServerConnection().hConnect, next);
      ASSERT_TRUE(reply.read);
      // The last space-separated word is the path with its newline; any leftover bytes of the
      // first body would change it.
      EXPECT_EQ(reply.body.substr(reply.body.rfind(' ') + 1), std::string(next) + "\n");
    }
  }
}

// ---- Addresses ----

TEST(ServerAddressText, ParsesTheAcceptedForms) {
  // Each row gives the text, whether it parses, and the host, port and secure flag expected; a
  // port of 0 means none was given.
  struct Row {
    const char* text;
    bool valid;
    const wchar_t* host;
    int port;  // 0: none
    bool secure;
  };
  // https without a port gets 443, while http without one keeps none; brackets around an IPv6 host
  // are dropped; ports 0 and 65536, empty ports, paths and other schemes are refused.
  const Row rows[] = {
      {"updates.example.com", true, L"updates.example.com", 0, false},
      {"127.0.0.1:8080", true, L"127.0.0.1", 8080, false},
      {"http://host", true, L"host", 0, false},
      {"http://host:81/", true, L"host", 81, false},
      {"HTTPS://host:8443", true, L"host", 8443, true},
      {"https://host", true, L"host", 443, true},
      {"[::1]:9000", true, L"::1", 9000, false},
      {"", false, L"", 0, false},
      {"host:", false, L"", 0, false},
      {"host:0", false, L"", 0, false},
      {"host:65536", false, L"", 0, false},
      {"host:80x", false, L"", 0, false},
      {"http://", false, L"", 0, false},
      {"host/path", false, L"", 0, false},
      {"ftp://host", false, L"", 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const auto parsed = ParseServerAddress(row.text);
    ASSERT_EQ(parsed.has_value(), row.valid);
    if (!parsed) continue;
    EXPECT_EQ(parsed->host, row.host);
    // value_or(0) lets the rows write "no port" as 0.
    EXPECT_EQ(parsed->port.value_or(0), row.port);
    EXPECT_EQ(parsed->secure, row.secure);
  }
}

}  // namespace
