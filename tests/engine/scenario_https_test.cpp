// HTTPS: nginx ends TLS in front of the real update-server, with certificates of throw-away
// certificate authorities made here by openssl; only a certificate of a trusted authority for the
// server's name is accepted.
#include "tests/engine/scenario_fixture.h"


#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "data/base64.h"
#include "data/sha256.h"

namespace scenarios {
namespace {

bool OpenSsl(const std::vector<std::string>& args, const fs::path& folder) {
  std::vector<std::string> argv = {"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  const ProgramRun run = RunProgramToEnd(argv, folder);
  if (run.exitCode != 0) ADD_FAILURE() << "openssl " << args.front() << " failed: " << run.output;
  return run.exitCode == 0;
}

// NAME.pem and NAME.key of a certificate authority in `folder`.
bool MakeAuthority(const fs::path& folder, const std::string& name) {
  return OpenSsl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key", "-out", name + ".pem",
                  "-days", "2", "-subj", "/CN=Kestrune test authority " + name, "-addext",
                  "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
                 folder);
}

// NAME.pem and NAME.key of a server certificate for `names` (subjectAltName), signed by `authority`.
bool MakeServerCertificate(const fs::path& folder, const std::string& name, const std::string& names,
                           const std::string& authority) {
  WriteFile(folder / (name + ".ext"), "subjectAltName=" + names +
                                          "\nbasicConstraints=CA:FALSE\n"
                                          "keyUsage=critical,digitalSignature,keyEncipherment\n"
                                          "extendedKeyUsage=serverAuth\n");
  return OpenSsl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key", "-out", name + ".csr", "-subj",
                  "/CN=" + name},
                 folder) &&
         OpenSsl({"x509", "-req", "-in", name + ".csr", "-CA", authority + ".pem", "-CAkey", authority + ".key",
                  "-CAcreateserial", "-days", "2", "-extfile", name + ".ext", "-out", name + ".pem"},
                 folder);
}

// nginx as the TLS end in front of `upstream` (host:port), one loopback port per certificate
// (NAME.pem and NAME.key in `folder`).
class TlsFront {
 public:
  TlsFront(const fs::path& folder, const std::string& upstream, const std::vector<std::string>& certificates) {
    // A port found free may be taken before nginx binds it: then another try with other ports.
    for (int attempt = 0; attempt < 5 && m_ports.empty(); ++attempt) {
      const std::vector<int> ports = FreeLoopbackPorts(certificates.size());
      std::string servers;
      for (std::size_t i = 0; i < certificates.size(); ++i) {
        const std::string& name = certificates[i];
        servers += "  server {\n    listen 127.0.0.1:" + std::to_string(ports[i]) + " ssl;\n" +
                   "    ssl_certificate " + (folder / (name + ".pem")).string() + ";\n" +
                   "    ssl_certificate_key " + (folder / (name + ".key")).string() + ";\n" +
                   "    location / { proxy_pass http://" + upstream + "; proxy_buffering off; }\n  }\n";
      }
      std::string temp;
      for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
        temp += std::string("  ") + kind + "_temp_path " + (folder / (std::string(kind) + "_temp")).string() + ";\n";
      // One process (no master and workers): stopping it stops everything, and it reads our files
      // as the user who runs the tests.
      WriteFile(folder / "nginx.conf", "daemon off;\nmaster_process off;\npid " + (folder / "nginx.pid").string() +
                                           ";\nerror_log stderr warn;\nevents { worker_connections 64; }\n"
                                           "http {\n  access_log off;\n" +
                                           temp + servers + "}\n");
      m_nginx = std::make_unique<BackgroundProgram>(
          std::vector<std::string>{"nginx", "-p", folder.string(), "-c", (folder / "nginx.conf").string()});
      for (int wait = 0; wait < 200 && m_ports.empty(); ++wait) {
        int status = 0;
        if (m_nginx->pid() < 0 || waitpid(m_nginx->pid(), &status, WNOHANG) != 0) break;  // it ended
        if (std::all_of(ports.begin(), ports.end(), Accepts)) m_ports = ports;
        else std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (m_ports.empty()) m_nginx.reset();
    }
  }
  bool ok() const { return !m_ports.empty(); }
  std::string Address(std::size_t index) const { return "https://127.0.0.1:" + std::to_string(m_ports.at(index)); }

 private:
  std::unique_ptr<BackgroundProgram> m_nginx;
  std::vector<int> m_ports;
};

// The authority `pem` among the trusted roots of the Wine prefix of one architecture ("win32",
// "win64") while the object lives; the machine's own certificate store stays as it is. Wine builds
// its chains from the registry's Root store, where a certificate is kept under its SHA-1
// thumbprint as a "Blob": property 32 (the encoded certificate), a reserved 1, its length, then
// the DER bytes, each number a little-endian 32-bit word.
class WineTrustedRoot {
 public:
  WineTrustedRoot(const std::string& architecture, const fs::path& pem) : m_architecture(architecture) {
    const fs::path der = pem.parent_path() / (pem.stem().string() + ".der");
    if (!OpenSsl({"x509", "-in", pem.string(), "-outform", "DER", "-out", der.string()}, pem.parent_path())) return;
    const ProgramRun print = RunProgramToEnd({"openssl", "x509", "-in", pem.string(), "-noout", "-fingerprint", "-sha1"},
                                             pem.parent_path());
    std::string thumbprint;
    for (const char c : print.output.substr(print.output.find('=') + 1))
      if (std::isxdigit(static_cast<unsigned char>(c))) thumbprint += static_cast<char>(std::toupper(c));
    if (thumbprint.size() != 40) {
      ADD_FAILURE() << "no SHA-1 thumbprint in: " << print.output;
      return;
    }
    const std::string bytes = ReadFile(der);
    std::string blob;
    const auto word = [&blob](std::uint32_t value) {
      for (int i = 0; i < 4; ++i) blob += static_cast<char>((value >> (8 * i)) & 0xff);
    };
    word(32);
    word(1);
    word(static_cast<std::uint32_t>(bytes.size()));
    blob += bytes;
    std::string hex;
    for (const char c : blob) {
      char pair[3];
      std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned char>(c));
      hex += pair;
    }
    m_key = "HKLM\\Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\" + thumbprint;
    const ProgramRun added = Reg({"add", m_key, "/v", "Blob", "/t", "REG_BINARY", "/d", hex, "/f"});
    m_added = added.exitCode == 0;
    if (!m_added) ADD_FAILURE() << "reg add failed: " << added.output;
  }
  ~WineTrustedRoot() {
    if (m_added) {
      const ProgramRun removed = Reg({"delete", m_key, "/f"});
      if (removed.exitCode != 0) ADD_FAILURE() << "reg delete " << m_key << " failed: " << removed.output;
    }
  }
  WineTrustedRoot(const WineTrustedRoot&) = delete;
  WineTrustedRoot& operator=(const WineTrustedRoot&) = delete;
  bool ok() const { return m_added; }

 private:
  // Wine's reg.exe in the prefix the build's programs run in.
  ProgramRun Reg(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {
        "bash", "-c",
        "source \"$0\" && kestrune_wine_use \"$1\" && kestrune_wine_prefix && shift && exec \"$WINELOADER\" reg.exe \"$@\"",
        (SourceFolder() / "scripts" / "wine-env.sh").string(), m_architecture};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgramToEnd(argv, fs::temp_directory_path());
  }

  std::string m_architecture;
  std::string m_key;
  bool m_added = false;
};

class HttpsScenarios : public EngineScenarios {};

// With the authority trusted (the CA file on Linux, the prefix's Root store under Wine) the game
// installs over https; a certificate for another name or from an unknown authority makes the
// server unusable (code 5) and nothing in the game folder changes.
TEST_P(HttpsScenarios, OnlyACertificateOfATrustedAuthorityForTheServersNameIsAccepted) {
  TempFolder tls;
  ASSERT_TRUE(MakeAuthority(tls.path(), "trusted"));
  ASSERT_TRUE(MakeAuthority(tls.path(), "stranger"));
  // Wine compares the host only with the certificate's DNS names, so the address is one of them too.
  const std::string ours = "IP:127.0.0.1,DNS:localhost,DNS:127.0.0.1";
  ASSERT_TRUE(MakeServerCertificate(tls.path(), "server", ours, "trusted"));
  ASSERT_TRUE(MakeServerCertificate(tls.path(), "othername", "DNS:update.invalid", "trusted"));
  ASSERT_TRUE(MakeServerCertificate(tls.path(), "unknown", ours, "stranger"));

  PublishGame();
  UpdateServer server(root.path());
  ASSERT_TRUE(server.ok());
  TlsFront front(tls.path(), server.address(), {"othername", "unknown", "server"});
  ASSERT_TRUE(front.ok()) << "nginx did not start (scripts/setup.sh installs it)";

  std::map<std::string, std::string> environment;
  std::unique_ptr<WineTrustedRoot> trusted;
  if (build.prefix.empty()) {
    environment["KESTRUNE_CA_FILE"] = (tls / "trusted.pem").string();
  } else {
    trusted = std::make_unique<WineTrustedRoot>(build.name, tls / "trusted.pem");
    ASSERT_TRUE(trusted->ok());
  }

  struct Case {
    std::string name;
    std::size_t port;  // in the order of the certificates given to nginx
    int result;
  };
  const std::vector<Case> cases = {
      {"certificate for another name", 0, UPDATE_NO_CONNECTION},
      {"certificate of an unknown authority", 1, UPDATE_NO_CONNECTION},
      {"certificate of the trusted authority", 2, UPDATE_DONE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Install(build.updater, updaterBytes);
    Install("a.pak", "an older a.pak");
    const std::string before = TreeState(game.path());
    const Outcome outcome = Run(front.Address(c.port), {"run"}, environment);
    EXPECT_EQ(outcome.result, c.result) << outcome.output;
    if (c.result == UPDATE_NO_CONNECTION) {
      EXPECT_EQ(TreeState(game.path()), before);
    } else {
      EXPECT_EQ(outcome.done, 2);
      EXPECT_EQ(Installed("a.pak"), Pattern(50000, 1));
      EXPECT_EQ(Installed("maps/b.map"), Pattern(3000, 2));
      EXPECT_FALSE(Has("temp.dat"));
    }
  }
}


INSTANTIATE_TEST_SUITE_P(Builds, HttpsScenarios, testing::ValuesIn(AllBuilds()), BuildName);

}  // namespace
}  // namespace scenarios
