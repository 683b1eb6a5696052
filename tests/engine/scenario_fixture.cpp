/*
 * Harness for the engine scenarios, built around a Linux build and two Wine builds whose probe
 * comes from an environment folder. Run starts the probe in the game folder and passes it the
 * server address through the environment. It then reads the printed result line into an Outcome.
 * StartPeer launches the scripted Python peer on a written listing and records the address it says
 * it listens on. Other helpers snapshot a folder tree, list leftover temp files, and reduce the
 * peer's request log to one token per request for a file. PlantPartial leaves a partial download
 * and its record for a run to find.
 */
#include "tests/engine/scenario_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <sstream>

namespace scenarios {

namespace {

// The Windows builds under Wine: `variable` names the build's tests folder, `platform` the value
// that build sends.
Build WindowsBuild(const std::string& name, const char* variable, const std::string& platform) {
  // An unset variable leaves the probe path empty.
  const auto folder = GetEnvironment(variable);
  return {name, folder ? fs::path(*folder) / "EngineProbe.exe" : fs::path(), WineCommand(), platform,
          "Updater.exe", "Updater2.exe"};
}

// This closes its descriptor when destroyed, and copying is deleted so that no descriptor is
// closed twice.
struct SocketHolder {
  explicit SocketHolder(int descriptor = -1) : fd(descriptor) {}
  ~SocketHolder() {
    if (fd >= 0) close(fd);
  }
  SocketHolder(const SocketHolder&) = delete;
  SocketHolder& operator=(const SocketHolder&) = delete;
  int fd;
};

// The port is taken in host order and converted here; port 0 lets bind choose one.
sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

}  // namespace

// `count` different loopback ports that were free a moment ago (0 for one that could not be had).
std::vector<int> FreeLoopbackPorts(std::size_t count) {
  // Every socket stays bound until the function returns, so the kernel cannot give the same port
  // twice. Once they close, another program may take the ports.
  std::vector<SocketHolder> held(count);  // open together, so that no port is handed out twice
  std::vector<int> ports;
  for (auto& socket : held) {
    socket.fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = Loopback(0);
    socklen_t size = sizeof address;
    // bind to port 0 followed by getsockname reads the chosen port; if any step fails, that slot
    // gets 0.
    const bool bound = socket.fd >= 0 && bind(socket.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       getsockname(socket.fd, reinterpret_cast<sockaddr*>(&address), &size) == 0;
    ports.push_back(bound ? ntohs(address.sin_port) : 0);
  }
  return ports;
}

// This is true only when a TCP connect to the loopback port succeeds at this moment.
bool Accepts(int port) {
  SocketHolder socket{::socket(AF_INET, SOCK_STREAM, 0)};
  const sockaddr_in address = Loopback(port);
  return socket.fd >= 0 && connect(socket.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

Build LinuxBuild() { return {"linux", TestProgramFolder() / "EngineProbe", {}, "Linux", "Updater", "Updater2"}; }

std::vector<Build> AllBuilds() {
  return {LinuxBuild(), WindowsBuild("win32", "KESTRUNE_WIN_TEST_BIN", "WinXP"),
          WindowsBuild("win64", "KESTRUNE_WIN64_TEST_BIN", "Win64")};
}

std::string BuildName(const testing::TestParamInfo<Build>& info) { return info.param.name; }

// lstat does not follow links, so a symlink shows its target, not the file it points to. The
// std::map sorts entries by relative path, so two equal strings mean equal modes, link targets and
// regular-file MD5s.
std::string TreeState(const fs::path& folder) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    struct stat info {};
    lstat(entry.path().c_str(), &info);
    std::string state = std::to_string(info.st_mode) + " ";
    if (S_ISLNK(info.st_mode)) state += "-> " + fs::read_symlink(entry.path()).string();
    if (S_ISREG(info.st_mode)) state += Md5Of(ReadFile(entry.path()));
    entries[fs::relative(entry.path(), folder).string()] = state;
  }
  std::string text;
  for (const auto& [name, state] : entries) text += name + ": " + state + "\n";
  return text;
}

Outcome EngineScenarios::Run(const std::string& address, const std::vector<std::string>& args,
                             std::map<std::string, std::string> environment) {
    // The build's prefix, such as the Wine command, comes first, then the probe, then the
    // arguments.
    std::vector<std::string> argv = build.prefix;
    argv.push_back(build.probe.string());
    argv.insert(argv.end(), args.begin(), args.end());
    environment["KESTRUNE_UPDATE_SERVER"] = address;
    const ProgramRun run = RunProgramToEnd(argv, game.path(), environment);
    Outcome outcome;
    outcome.output = run.output;
    std::smatch match;
    // For example, "result=0 total=2 done=2" fills all three fields. A bare "result=3" leaves
    // total and done at their defaults, and no match at all leaves the whole Outcome at its
    // defaults.
    if (std::regex_search(run.output, match, std::regex(R"(result=(\d+)(?: total=(-?\d+) done=(-?\d+))?)"))) {
      outcome.result = std::stoi(match[1]);
      if (match[2].matched) {
        outcome.total = std::stoi(match[2]);
        outcome.done = std::stoi(match[3]);
      }
      // bytes is read only after a result matched. It runs from "bytes=" to the line's end, so "
      // bytes=10 of=10" becomes "bytes=10 of=10".
      const auto at = run.output.find(" bytes=");
      if (at != std::string::npos) {
        outcome.bytes = run.output.substr(at + 1, run.output.find('\n', at) - at - 1);
        if (!outcome.bytes.empty() && outcome.bytes.back() == '\r') outcome.bytes.pop_back();  // Windows' line end
      }
    }
    if (std::regex_search(run.output, match, std::regex("fault=([^\n]*)"))) outcome.fault = match[1];
    // missing stops at either a CR or an LF.
    if (std::regex_search(run.output, match, std::regex("missing=([^\r\n]*)"))) outcome.missing = match[1];
    return outcome;
  }

std::unique_ptr<BackgroundProgram> EngineScenarios::StartPeer(const std::string& listing, std::vector<std::string> extra) {
    WriteFile(peerFolder / "listing.txt", listing);
    fs::create_directories(peerFolder / "files");
    std::vector<std::string> argv = {"python3", (SourceFolder() / "tests/engine/game_peer.py").string(),
                                     "--listing", (peerFolder / "listing.txt").string(),
                                     "--files", (peerFolder / "files").string(),
                                     "--log", (peerFolder / "requests.log").string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto peer = std::make_unique<BackgroundProgram>(argv);
    // If "listening on" never appears, peerAddress keeps its previous value.
    if (auto line = peer->WaitForLine("listening on")) peerAddress = AddressFromListeningLine(*line);
    return peer;
  }

std::string EngineScenarios::TemporaryFiles() {
    std::string found;
    for (const auto& entry : fs::directory_iterator(game.path())) {
      const std::string name = entry.path().filename().string();
      // This matches names such as temp.dat, temp3.dat and temp3.dat.part. They are space-joined
      // in directory order, and the result is "" when there are none.
      if (std::regex_match(name, std::regex(R"(temp\d*\.dat.*)"))) found += (found.empty() ? "" : " ") + name;
    }
    return found;
  }

std::string EngineScenarios::FileRequests(const std::string& log, const std::string& file) {
    std::string requests;
    std::istringstream lines(log);
    std::string line;
    bool pending = false;
    // pending says whether the last request line named the file. The next line decides its token:
    // a Range line makes it "R" plus the range, anything else makes it "W".
    const auto flush = [&](const std::string& kind) {
      if (pending) requests += (requests.empty() ? "" : " ") + kind;
      pending = false;
    };
    while (std::getline(lines, line)) {
      if (line.rfind("Range: bytes=", 0) == 0) {
        // The slice drops the 13-character prefix and the line's last character. A request for
        // a.pak followed by a Range line of 0-99 gives "R0-99".
        flush("R" + line.substr(13, line.size() - 14));
        continue;
      }
      flush("W");
      // The spaces around the name keep a.pak from matching a.pak2.
      pending = line.find("&filename=" + file + " ") != std::string::npos;
    }
    // This emits the token of the log's last request.
    flush("W");
    return requests;
  }

void EngineScenarios::PlantPartial(int slot, const std::string& name, const std::string& md5, const std::string& bytes) {
    // Slot 0 is temp.dat and slot n is temp<n>.dat; the record sits beside it with the .part
    // suffix.
    const std::string temp = slot == 0 ? "temp.dat" : "temp" + std::to_string(slot) + ".dat";
    WriteFile(game / temp, bytes);
    WriteFile(game / (temp + ".part"), "kestrune-partial 1\nname=" + name + "\nmd5=" + md5 +
                                           "\nbytes=" + std::to_string(bytes.size()) + "\nvalidator=\n");
  }

// EngineScenarios runs for every build, LinuxEngine only for the Linux one.
INSTANTIATE_TEST_SUITE_P(Builds, EngineScenarios, testing::ValuesIn(AllBuilds()), BuildName);
INSTANTIATE_TEST_SUITE_P(Builds, LinuxEngine, testing::Values(LinuxBuild()), BuildName);

}  // namespace scenarios
