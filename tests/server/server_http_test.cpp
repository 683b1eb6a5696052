// The real update-server over loopback: listings, downloads, the digest cache, refusals,
// HTTP/1.0, load and garbage.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/server/server_process.h"
#include "tests/support/test_support.h"
#include "protocol/query_encoding.h"

namespace fs = std::filesystem;
using namespace servertest;
using testsupport::ReadFile;
using testsupport::TempFolder;
using testsupport::WriteFile;

namespace {

const std::string kSecret = "TOPSECRET-outside-the-root";

std::string AllBytes(std::size_t repeat) {
  std::string bytes;
  for (std::size_t r = 0; r < repeat; ++r)
    for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
  return bytes;
}

std::string RandomBytes(std::size_t size) {
  std::mt19937 generator(12345);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

std::string FileQuery(const std::string& dir, const std::string& file, const std::string& game = "Alpha") {
  return "get=1&game=" + EncodeQueryValue(game) + "&platform=Linux&dir=" + EncodeQueryValue(dir) +
         "&filename=" + EncodeQueryValue(file);
}

// The body after the header block of a raw HTTP answer.
std::string RawBody(const std::string& answer) {
  const std::size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

// Server root srv/ inside a temp folder, with a secret file beside it (outside the root).
//   Alpha/Linux/base/...  nested files, special names, an empty file, links in and out of the root,
//                         names the client refuses
//   Alpha/Linux/extra/readme.txt
//   Alpha/Linux/empty/    no files: left out
//   Alpha/Linux/loose.txt not in a directory: left out
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = temp.path() / "srv";
    fs::create_directories(root);
    WriteFile(temp.path() / "secret.txt", kSecret);
    Put("base/Updater", "#!/bin/sh\necho updater\n");
    Put("base/data.txt", "data\n");
    Put("base/data/levels/one.dat", AllBytes(40));
    Put("base/data/two.dat", "two!");
    Put("base/empty.bin", "");
    Put("base/a b%&+=#?.txt", "special");
    Put("base/big.pak", RandomBytes(3 * 1024 * 1024 + 17));
    Put("base/sub/TEMP.DAT", "clashes with the download file");
    Put("base/x,y.txt", "comma");
    fs::create_symlink("data/two.dat", Game() / "base/alias");
    fs::create_symlink(temp.path() / "secret.txt", Game() / "base/evil");
    fs::create_symlink("../../../../secret.txt", Game() / "base/evil-relative");
    Put("extra/readme.txt", "read me\n");
    fs::create_directories(Game() / "empty/nothing");
    Put("loose.txt", "loose");
  }

  fs::path Game() const { return root / "Alpha" / "Linux"; }
  void Put(const std::string& relative, const std::string& bytes) {
    fs::create_directories((Game() / relative).parent_path());
    WriteFile(Game() / relative, bytes);
  }
  std::string Line(const std::string& dir, const std::string& file) {
    return file + "," + Md5sumOf(Game() / dir / file) + "\n";
  }
  std::string ExpectedListing() {
    return "dir:base,8\n" + Line("base", "Updater") + Line("base", "a b%&+=#?.txt") + Line("base", "alias") +
           Line("base", "big.pak") + Line("base", "data.txt") + Line("base", "data/levels/one.dat") +
           Line("base", "data/two.dat") + Line("base", "empty.bin") + "dir:extra,1\n" +
           Line("extra", "readme.txt");
  }

  TempFolder temp;
  fs::path root;
};

TEST_F(ServerTest, ListsEveryDirectoryAndFileSortedWithTheirDigests) {
  ServerProcess server(root);
  ASSERT_TRUE(server.Started()) << server.ErrorOutput();
  EXPECT_EQ(server.ListeningLine(), "listening on http://127.0.0.1:" + std::to_string(server.Port()));

  const Reply reply = Fetch(server.Url("game=Alpha&platform=Linux"));
  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.headers.at("content-type"), "text/plain");
  EXPECT_EQ(reply.body, ExpectedListing());

  // What was left out is named once the files are digested; the server serves all the same.
  std::string warnings;
  for (int i = 0; i < 100 && warnings.find("loose.txt") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    warnings = server.ErrorOutput();
  }
  for (const char* item : {"base/sub/TEMP.DAT", "base/x,y.txt", "base/evil:", "base/evil-relative:",
                           "empty:", "loose.txt:"})
    EXPECT_NE(warnings.find(std::string("warning: Alpha/Linux/") + item), std::string::npos) << item << "\n"
                                                                                               << warnings;
  EXPECT_EQ(server.Stop(), 0);
}

TEST_F(ServerTest, DigestFollowsAChangedFile) {
  ServerProcess server(root);
  ASSERT_TRUE(server.Started()) << server.ErrorOutput();
  const fs::path file = Game() / "base/data/two.dat";
  const std::string before = Fetch(server.Url("game=Alpha&platform=Linux")).body;
  ASSERT_NE(before.find("data/two.dat," + Md5sumOf(file)), std::string::npos) << before;

  // Same size and the old modification time restored, the way a copy that keeps times leaves it.
  struct stat old {};
  ASSERT_EQ(::stat(file.c_str(), &old), 0);
  WriteFile(file, "TWO?");
  const timespec times[2] = {old.st_atim, old.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  const std::string sameSize = Fetch(server.Url("game=Alpha&platform=Linux")).body;
  EXPECT_NE(sameSize.find("data/two.dat," + Md5sumOf(file)), std::string::npos) << sameSize;

  WriteFile(file, "a longer content");
  const std::string longer = Fetch(server.Url("game=Alpha&platform=Linux")).body;
  EXPECT_NE(longer.find("data/two.dat," + Md5sumOf(file)), std::string::npos) << longer;
  // The link to it follows the file too.
  EXPECT_NE(longer.find("alias," + Md5sumOf(file)), std::string::npos) << longer;
}

TEST_F(ServerTest, SendsFilesWithTheirExactBytesAndLength) {
  ServerProcess server(root);
  ASSERT_TRUE(server.Started()) << server.ErrorOutput();
  for (const char* name : {"Updater", "data/levels/one.dat", "empty.bin", "a b%&+=#?.txt", "big.pak", "alias"}) {
    SCOPED_TRACE(name);
    const std::string expected = ReadFile(Game() / "base" / name);
    const Reply reply = Fetch(server.Url(FileQuery("base", name)));
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.headers.at("content-length"), std::to_string(expected.size()));
    EXPECT_TRUE(reply.body == expected) << "body of " << reply.body.size() << " bytes";
  }
}

TEST_F(ServerTest, FileRepliesCanBeCachedAndRevalidatedListingsCannot) {
  ServerProcess server(root);
  ASSERT_TRUE(server.Started()) << server.ErrorOutput();
  const fs::path file = Game() / "base/big.pak";
  const std::string bytes = ReadFile(file);
  const std::string url = server.Url(FileQuery("base", "big.pak"));
  const Reply reply = Fetch(url);
  ASSERT_EQ(reply.status, 200);
  const std::string tag = "\"" + Md5sumOf(file) + "\"";
  EXPECT_EQ(reply.headers.at("etag"), tag);
  EXPECT_EQ(reply.headers.at("cache-control"), "public, no-cache");
  EXPECT_EQ(reply.headers.at("accept-ranges"), "bytes");
  const std::string modified = reply.headers.at("last-modified");
  EXPECT_EQ(modified.size(), 29u) << modified;
  EXPECT_EQ(Fetch(server.Url("game=Alpha&platform=Linux")).headers.at("cache-control"), "no-store");

  RequestOptions conditional;
  conditional.headers = {"If-None-Match: " + tag};
  Reply unchanged = Fetch(url, conditional);
  EXPECT_EQ(unchanged.status, 304);
  EXPECT_TRUE(unchanged.body.empty());
  EXPECT_EQ(unchanged.headers.at("etag"), tag);
  conditional.headers = {"If-Modified-Since: " + modified};
  EXPECT_EQ(Fetch(url, conditional).status, 304);

  // A new release of the file: the old validators no longer hold.
  WriteFile(file, "the next release");
  conditional.headers = {"If-None-Match: " + tag};
  const Reply changed = Fetch(url, conditional);
  EXPECT_EQ(changed.status, 200);
  EXPECT_EQ(changed.body, "the next release");
  EXPECT_EQ(changed.headers.at("etag"), "\"" + Md5sumOf(file) + "\"");
}

TEST_F(ServerTest, AnswersSingleRangesForResumedDownloads) {
  ServerProcess server(root);
  ASSERT_TRUE(server.Started()) << server.ErrorOutput();
  const std::string bytes = ReadFile(Game() / "base/big.pak");
  const std::string url = server.Url(FileQuery("base", "big.pak"));
  const std::string size = std::to_string(bytes.size());
  RequestOptions ranged;
  ranged.headers = {"Range: bytes=1000000-"};
  Reply part = Fetch(url, ranged);
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.headers.at("content-range"), "bytes 1000000-" + std::to_string(bytes.size() - 1) + "/" + size);
  EXPECT_TRUE(part.body == bytes.substr(1000000)) << part.body.size();

  ranged.headers = {"Range: bytes=5-9"};
  part = Fetch(url, ranged);
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, bytes.substr(5, 5));

  // Resuming a download of an older version gets the whole new file.
  ranged.headers = {"Range: bytes=5-9", "If-Range: \"0123456789abcdef0123456789abcdef\""};
  EXPECT_EQ(Fetch(url, ranged).status, 200);

  ranged.headers = {"Range: bytes=" + size + "-"};
  part = Fetch(url, ranged);
  EXPECT_EQ(part.status, 416);
  EXPECT_EQ(part.headers.at("content-range"), "bytes */" + size);
}

TEST_F(ServerTest, NeverPublishesHiddenNames) {
  Put("base/.git/config", "url = https://user:password@example.com/repo.git");
  Put("base/data/.htpasswd", "admin:secret");
  Put(".hidden-dir/file.txt", "hidden directory");
  Put("base/sub/.cache/x.bin", "cached");
  fs::create_symlink(".git/config", Game() / "base/config-link");
  fs::create_directories(root / ".Private/Linux/base");
  WriteFile(root / ".Private/Linux/base/Updater", "u");
  ServerProcess server(root);
  ASSERT_TRUE(server.Started()) << server.ErrorOutput();
  EXPECT_EQ(Fetch(server.Url("game=Alpha&platform=Linux")).body, ExpectedListing());
  for (const std::string& query : std::vector<std::string>{FileQuery("base", ".git/config"), FileQuery(".git", "config"), FileQuery("base", "data/.htpasswd"),
        FileQuery(".hidden-dir", "file.txt"), FileQuery("base", "sub/.cache/x.bin"), FileQuery("base", "config-link"),
        std::string("game=.Private&platform=Linux"),
        "get=1&game=.Private&platform=Linux&dir=base&filename=Updater"}) {
    const Reply reply = Fetch(server.Url(query));
    EXPECT_EQ(reply.status, 404) << query;
    EXPECT_EQ(reply.body.find("secret"), std::string::npos) << query;
    EXPECT_EQ(reply.body.find("password"), std::string::npos) << query;
  }
}

TEST_F(ServerTest, ServesLinksInsideTheRootWhetherRelativeOrAbsolute) {
  fs::create_symlink(fs::canonical(Game() / "base/data/two.dat"), Game() / "extra/absolute");
  fs::create_symlink("../base/data/two.dat", Game() / "extra/relative");
  // An absolute link through the root's own path, which is itself reached through a link.
  fs::create_symlink(root, temp.path() / "root-link");
  fs::create_symlink(temp.path() / "root-link/Alpha/Linux/extra/readme.txt", Game() / "extra/via-link");
  ServerProcess server(temp.path() / "root-link");
  ASSERT_TRUE(server.Started()) << server.ErrorOutput();
  const std::string listing = Fetch(server.Url("game=Alpha&platform=Linux")).body;
  const std::string two = Md5sumOf(Game() / "base/data/two.dat");
  EXPECT_NE(listing.find("dir:extra,4\nabsolute," + two + "\nreadme.txt,"), std::string::npos) << listing;
  EXPECT_NE(listing.find("relative," + two + "\nvia-link," + Md5sumOf(Game() / "extra/readme.txt")),
            std::string::npos)
      << listing;
  for (const char* name : {"absolute", "relative"}) EXPECT_EQ(Fetch(server.Url(FileQuery("extra", name))).body, "two!");
  EXPECT_EQ(Fetch(server.Url(FileQuery("extra", "via-link"))).body, "read me\n");
}

TEST_F(ServerTest, ListsAFileOnlyOnceItsWriterHasClosedIt) {
  ServerProcess server(root);
  ASSERT_TRUE(server.Started()) << server.ErrorOutput();
  const fs::path file = Game() / "extra/copying.pak";
  const int writer = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, "first half", 10), 10);
  EXPECT_EQ(Fetch(server.Url("game=Alpha&platform=Linux")).body, ExpectedListing());
  ASSERT_EQ(::write(writer, " second half", 12), 12);
  ::close(writer);
  const std::string listing = Fetch(server.Url("game=Alpha&platform=Linux")).body;
  EXPECT_NE(listing.find("dir:extra,2\ncopying.pak," + Md5sumOf(file) + "\n"), std::string::npos) << listing;
}

TEST_F(ServerTest, AnswersUnknownNamesWithNotFound) {
  ServerProcess server(root);
  ASSERT_TRUE(server.Started()) << server.ErrorOutput();
  const std::vector<std::string> queries = {
      "game=Beta&platform=Linux",
      "game=Alpha&platform=WinXP",
      "game=alpha&platform=Linux",
      FileQuery("base", "missing.dat"),
      FileQuery("base", "data"),  // a folder
      FileQuery("nodir", "data.txt"),
      FileQuery("base", "data.txt", "Beta"),
      FileQuery("base", "data.txt/more"),
  };
  for (const std::string& query : queries) {
    const Reply reply = Fetch(server.Url(query));
    EXPECT_TRUE(reply.ok && reply.status == 404) << query << " -> " << reply.status;
  }
  const std::string other = "http://127.0.0.1:" + std::to_string(server.Port()) + "/web/other.php?game=Alpha&platform=Linux";
  EXPECT_EQ(Fetch(other).status, 404);
}

TEST_F(ServerTest, RefusesNamesThatLeaveTheRootAndMalformedRequests) {
  // A game folder that is a link out of the root.
  fs::create_directories(temp.path() / "elsewhere/Linux/base");
  WriteFile(temp.path() / "elsewhere/Linux/base/file.txt", kSecret);
  fs::create_symlink(temp.path() / "elsewhere", root / "Evil");
  ServerProcess server(root);
  ASSERT_TRUE(server.Started()) << server.ErrorOutput();

  const std::string secretPath = (temp.path() / "secret.txt").string();
  const std::string head = "get=1&game=Alpha&platform=Linux&dir=base&filename=";
  const std::vector<std::string> queries = {
      head + "../../../../secret.txt",
      head + "data/../../../../../secret.txt",
      head + "%2e%2e/%2e%2e/%2e%2e/%2e%2e/secret.txt",
      head + "%2E%2E%2F%2E%2E%2F%2E%2E%2F%2E%2E%2Fsecret.txt",
      head + EncodeQueryValue(secretPath),
      head + secretPath,
      head + "/etc/passwd",
      head + "..%5C..%5C..%5C..%5Csecret.txt",
      head + "data%5Ctwo.dat",
      head + "data.txt%00.png",
      head + "evil",
      head + "evil-relative",
      head,  // empty name
      head + "data//two.dat",
      head + "data/",
      head + "./data.txt",
      "get=1&game=Alpha&platform=Linux&dir=..&filename=Linux/base/data.txt",
      "get=1&game=Alpha&platform=Linux&dir=%2e%2e&filename=secret.txt",
      "get=1&game=Alpha&platform=Linux&dir=base/data&filename=two.dat",
      "get=1&game=..&platform=srv&dir=Alpha&filename=Linux/base/data.txt",
      "get=1&game=Alpha&platform=..%2F..&dir=..&filename=secret.txt",
      "get=1&game=Evil&platform=Linux&dir=base&filename=file.txt",
      "game=Evil&platform=Linux",
      "game=..&platform=srv",
      "game=.&platform=Alpha",
      "game=Alpha%2FLinux&platform=base",
      "game=Alpha%00&platform=Linux",
      // Malformed or missing parameters.
      "",
      "game=Alpha",
      "platform=Linux",
      "get=1&game=Alpha&platform=Linux&dir=base",
      "get=2&game=Alpha&platform=Linux&dir=base&filename=data.txt",
      "get=1&game=Alpha&game=Beta&platform=Linux&dir=base&filename=data.txt",
  };
  for (const std::string& query : queries) {
    const Reply reply = Fetch(server.Url(query));
    EXPECT_TRUE(reply.ok && reply.status == 400) << query << " -> " << reply.status;
    EXPECT_EQ(reply.body.find(kSecret), std::string::npos) << query;
  }
  // The same name twice with two values, one in the query and one in the form body.
  RequestOptions conflicting;
  conflicting.body = "game=Beta&platform=Linux";
  EXPECT_EQ(Fetch(server.Url("game=Alpha&platform=Linux"), conflicting).status, 400);
  EXPECT_TRUE(server.Running());
}

TEST_F(ServerTest, ReadsParametersFromAFormBodyAndAnswersEachMethod) {
  ServerProcess server(root);
  ASSERT_TRUE(server.Started()) << server.ErrorOutput();
  const std::string expected = ExpectedListing();

  RequestOptions post;
  post.method = "POST";
  post.body = "game=Alpha&platform=Linux";
  EXPECT_EQ(Fetch(server.Url(""), post).body, expected);

  // What the client sends: the parameters in the query and once more as the body of a GET.
  RequestOptions both;
  both.body = "game=Alpha&platform=Linux";
  const Reply reply = Fetch(server.Url("game=Alpha&platform=Linux"), both);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, expected);

  post.body = FileQuery("base", "a b%&+=#?.txt");
  EXPECT_EQ(Fetch(server.Url(""), post).body, "special");
  // A NUL decoded from the body.
  post.body = "get=1&game=Alpha&platform=Linux&dir=base&filename=data.txt%00x";
  EXPECT_EQ(Fetch(server.Url(""), post).status, 400);

  RequestOptions head;
  head.method = "HEAD";
  const Reply headReply = Fetch(server.Url(FileQuery("base", "big.pak")), head);
  EXPECT_EQ(headReply.status, 200);
  EXPECT_EQ(headReply.headers.at("content-length"), std::to_string(fs::file_size(Game() / "base/big.pak")));
  EXPECT_TRUE(headReply.body.empty());

  for (const char* method : {"PUT", "DELETE", "OPTIONS"}) {
    RequestOptions other;
    other.method = method;
    Reply refused = Fetch(server.Url("game=Alpha&platform=Linux"), other);
    EXPECT_EQ(refused.status, 405) << method;
    EXPECT_EQ(refused.headers["allow"], "GET, HEAD, POST") << method;
  }

  RequestOptions huge;
  huge.method = "POST";
  huge.body = "game=Alpha&platform=Linux&pad=" + std::string(100000, 'x');
  EXPECT_EQ(Fetch(server.Url(""), huge).status, 413);
}

TEST_F(ServerTest, AnswersHttp10RequestsAsTheClientSendsThem) {
  ServerProcess server(root);
  ASSERT_TRUE(server.Started()) << server.ErrorOutput();
  const std::string parameters = "game=Alpha&platform=Linux";
  const std::string listingAnswer = RawExchange(
      server.Port(), "GET /web/update.php?" + parameters +
                         " HTTP/1.0\r\nUser-Agent: KestruneClientApplication\r\nAccept: text/*\r\n"
                         "Pragma: no-cache\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                         "Content-Length: " + std::to_string(parameters.size()) + "\r\n\r\n" + parameters);
  EXPECT_EQ(listingAnswer.rfind("HTTP/1.", 0), 0u) << listingAnswer;
  EXPECT_NE(listingAnswer.find(" 200 "), std::string::npos);
  EXPECT_EQ(RawBody(listingAnswer), ExpectedListing());

  const std::string fileAnswer = RawExchange(
      server.Port(), "GET /web/update.php?" + FileQuery("base", "data/levels/one.dat") +
                         " HTTP/1.0\r\nUser-Agent: KestruneClientApplication\r\nAccept: */*\r\n\r\n");
  const std::string bytes = ReadFile(Game() / "base/data/levels/one.dat");
  EXPECT_NE(fileAnswer.find("Content-Length: " + std::to_string(bytes.size()) + "\r\n"), std::string::npos);
  EXPECT_TRUE(RawBody(fileAnswer) == bytes);

  RequestOptions http10;
  http10.http10 = true;
  EXPECT_EQ(Fetch(server.Url(FileQuery("base", "empty.bin")), http10).headers.at("content-length"), "0");
}

TEST_F(ServerTest, ServesManyPlayersAtOnce) {
  ServerProcess server(root);
  ASSERT_TRUE(server.Started()) << server.ErrorOutput();
  const std::string listing = ExpectedListing();
  const std::string big = ReadFile(Game() / "base/big.pak");
  const std::string small = ReadFile(Game() / "base/data/levels/one.dat");
  constexpr int kClients = 64;
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      RequestOptions options;
      options.http10 = i % 2 == 0;
      for (int round = 0; round < 3; ++round) {
        if (Fetch(server.Url("game=Alpha&platform=Linux"), options).body != listing) ++wrong;
        const bool large = (i + round) % 8 == 0;
        const Reply file = Fetch(server.Url(FileQuery("base", large ? "big.pak" : "data/levels/one.dat")), options);
        if (file.status != 200 || file.body != (large ? big : small)) ++wrong;
      }
    });
  }
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(ServerTest, SurvivesGarbage) {
  ServerProcess server(root);
  ASSERT_TRUE(server.Started()) << server.ErrorOutput();
  const std::vector<std::string> garbage = {
      std::string("\x00\xff\xfe garbage \x01\x02\r\n\r\n", 18),
      "GET\r\n\r\n",
      "GET /web/update.php?game=Alpha&platform=Linux HTTP/9.9\r\n\r\n",
      "GET /web/update.php?" + std::string(200000, 'a') + " HTTP/1.0\r\n\r\n",
      "GET /web/update.php HTTP/1.0\r\nX: " + std::string(100000, 'b') + "\r\n\r\n",
      "POST /web/update.php HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\n\r\nzz\r\nnot chunked\r\n",
      "POST /web/update.php HTTP/1.0\r\nContent-Length: 50\r\n\r\ngame=Al",  // cut short
      "GET /web/update.php?game=Alpha&platform=Linux HTTP/1.1\r\nHost: x\r\n",  // headers never end
  };
  for (const std::string& request : garbage) {
    const std::string answer = RawExchange(server.Port(), request, true);
    EXPECT_TRUE(answer.empty() || answer.rfind("HTTP/1.", 0) == 0) << answer.substr(0, 200);
  }
  ASSERT_TRUE(server.Running());
  EXPECT_EQ(Fetch(server.Url("game=Alpha&platform=Linux")).body, ExpectedListing());
}

TEST_F(ServerTest, SurvivesFormBodiesCutShortByAHangUp) {
  ServerProcess server(root);
  ASSERT_TRUE(server.Started()) << server.ErrorOutput();
  // A value still pending when the peer leaves is flushed as the request is freed.
  const std::string request =
      "POST /web/update.php HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 100\r\n\r\nk0=v&game=";
  for (int attempt = 0; attempt < 30; ++attempt) {
    ASSERT_TRUE(SendAndHangUp(server.Port(), request));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(server.Running()) << server.ErrorOutput();
  EXPECT_EQ(Fetch(server.Url("game=Alpha&platform=Linux")).body, ExpectedListing());
}

// Clients without the listing capability read at most 10240 bytes: past that they get what lets
// them update themselves, and ours ask for everything.
TEST(ServerListing, AnswersEarlierClientsWithTheUpdaterWhenTheListingOutgrowsThem) {
  TempFolder root;
  struct Case {
    const char* platform;
    const char* updater;
  };
  for (const Case& game : {Case{"Linux", "Updater"}, Case{"WinXP", "Updater.exe"}, Case{"Win64", "Updater.exe"}}) {
    const fs::path folder = root / "Big" / game.platform;
    fs::create_directories(folder / "base/levels");
    WriteFile(folder / "base" / game.updater, std::string("updater for ") + game.platform);
    WriteFile(folder / "base/Settings.dat", "game=Big\n");
    for (int i = 0; i < 300; ++i) WriteFile(folder / "base/levels" / ("level" + std::to_string(i)), std::to_string(i));
    fs::create_directories(folder / "more");
    WriteFile(folder / "more/readme.txt", "more");
  }
  fs::create_directories(root / "Small/Linux/base");
  WriteFile(root / "Small/Linux/base/Updater", "u");
  WriteFile(root / "Small/Linux/base/Settings.dat", "s");
  WriteFile(root / "Small/Linux/base/other.txt", "o");

  ServerProcess server(root.path());
  ASSERT_TRUE(server.Started()) << server.ErrorOutput();
  for (const Case& game : {Case{"Linux", "Updater"}, Case{"WinXP", "Updater.exe"}, Case{"Win64", "Updater.exe"}}) {
    SCOPED_TRACE(game.platform);
    const fs::path folder = root / "Big" / game.platform;
    const std::string query = std::string("game=Big&platform=") + game.platform;
    const Reply full = Fetch(server.Url(query + "&listing=2"));
    EXPECT_EQ(full.status, 200);
    EXPECT_GT(full.body.size(), 10240u);
    EXPECT_EQ(full.body.rfind("dir:base,302\n", 0), 0u);
    EXPECT_NE(full.body.find("dir:more,1\nreadme.txt,"), std::string::npos);

    const std::string reduced = "dir:base,2\nSettings.dat," + Md5sumOf(folder / "base/Settings.dat") + "\n" +
                                game.updater + "," + Md5sumOf(folder / "base" / game.updater) + "\n";
    EXPECT_EQ(Fetch(server.Url(query)).body, reduced);
    EXPECT_EQ(Fetch(server.Url(query + "&listing=1")).body, reduced);
    // As the client sends it: in the query and again as a form body.
    RequestOptions both;
    both.body = query + "&listing=2";
    EXPECT_EQ(Fetch(server.Url(query + "&listing=2"), both).body, full.body);
  }
  // A listing that fits is the same for every client, extended by size and SHA-256 for ours.
  const std::string small = Fetch(server.Url("game=Small&platform=Linux")).body;
  EXPECT_EQ(small.rfind("dir:base,3\n", 0), 0u) << small;
  const std::string extended = Fetch(server.Url("game=Small&platform=Linux&listing=2")).body;
  std::string classic;
  for (std::size_t start = 0; start < extended.size();) {
    const std::size_t end = extended.find('\n', start);
    std::string line = extended.substr(start, end - start);
    if (line.rfind("dir:", 0) != 0) line.resize(line.find(',', line.find(',') + 1));
    classic += line + "\n";
    start = end + 1;
  }
  EXPECT_EQ(classic, small);
}

TEST(ServerStart, StopsCleanlyOnInterruptAndListensOnIpv6) {
  TempFolder root;
  fs::create_directories(root / "Alpha/Linux/base");
  WriteFile(root / "Alpha/Linux/base/Updater", "u");
  {
    ServerProcess server(root.path());
    ASSERT_TRUE(server.Started()) << server.ErrorOutput();
    EXPECT_EQ(server.Stop(SIGINT), 0);
  }
  ServerProcess server(root.path(), "[::1]:0");
  if (!server.Started()) GTEST_SKIP() << "no IPv6 loopback here: " << server.ErrorOutput();
  EXPECT_EQ(server.ListeningLine(), "listening on http://[::1]:" + std::to_string(server.Port()));
  EXPECT_EQ(Fetch(server.Url("game=Alpha&platform=Linux")).body, "dir:base,1\nUpdater," + Md5sumOf(root / "Alpha/Linux/base/Updater") + "\n");
}

TEST(ServerStart, RefusesBadArguments) {
  TempFolder root;
  for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
           {}, {"--root", root.path().string()}, {"--listen", "127.0.0.1:0"},
           {"--root", (root / "missing").string(), "--listen", "127.0.0.1:0"},
           {"--root", root.path().string(), "--listen", "127.0.0.1"},
           {"--root", root.path().string(), "--listen", "127.0.0.1:99999"},
           {"--root", root.path().string(), "--bogus"}}) {
    const CommandResult result = RunServerCommand(arguments);
    EXPECT_NE(result.exitCode, 0);
    EXPECT_NE(result.errors.find("update-server: "), std::string::npos) << result.errors;
  }
}

}  // namespace
