#pragma once
// update-server's commands as one table: each a word, the options it takes and what runs. One
// reader takes every command's options ("--name value" or "--name=value"), and the usage text is
// made from the same table.
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "server/connection_guard.h"
#include "server/extended_listings.h"

inline constexpr int kExitProblems = 1;
inline constexpr int kExitUsage = 2;

// Every option's value; each command reads those it takes.
struct CommandOptions {
  std::string root;
  std::string listen;
  std::string log;
  bool quiet = false;
  bool json = false;  // check: one JSON object instead of lines
  std::string digests;
  std::string signingKey;
  std::uint64_t expiresDays = kDefaultExpiryDays;
  std::string out;
  std::string game;
  std::string platform;
  unsigned keepHours = 24;
  GuardSettings guard;
};

struct OptionSpec {
  const char* name;   // "--root"
  const char* value;  // what the value is ("DIR"); null for a switch, which takes none
  const char* help;   // for the usage text; further lines after '\n'
  // Where the value goes: into a text member as it came, or through `take`, which reads it (the
  // value is empty for a switch) and is false with the cause when it cannot.
  std::string CommandOptions::*text = nullptr;
  bool (*take)(const std::string& value, CommandOptions& options, std::string& error) = nullptr;
  const char* needs = nullptr;  // an option that must be given with this one
  // Where the value comes from when the option is not given (the service's credentials); an empty
  // answer means none. An option filled this way counts as given.
  std::string (*fallback)() = nullptr;
};

struct CommandOption {
  const OptionSpec* spec;
  bool required = false;
  bool repeatable = false;
};

struct CommandSpec {
  const char* word;  // the first argument; empty for the command without a word
  std::span<const CommandOption> options;
  const char* about;  // what it does, for the usage text
  int (*run)(const CommandOptions& options);
};

// What the arguments asked for.
struct CommandLine {
  const CommandSpec* command = nullptr;
  CommandOptions options;
  bool help = false;     // --help or -h
  bool version = false;  // --version
};

// Reads the arguments (without the program's name): the command its first word names, else the
// one without a word, then that command's options. False with the cause; `line.command` is then
// the command whose options were read, when it was found.
bool ReadCommandLine(std::span<const CommandSpec> commands, const std::vector<std::string>& arguments, CommandLine& line,
                     std::string& error);

// A line per command with its options, what each command does, then each option once with its help.
std::string UsageText(const char* program, std::span<const CommandSpec> commands);

// The options the commands share.
namespace cli {
extern const OptionSpec kRoot;
extern const OptionSpec kListen;
extern const OptionSpec kNginxListen;
extern const OptionSpec kLog;
extern const OptionSpec kQuiet;
extern const OptionSpec kJson;
extern const OptionSpec kTrustedProxy;
extern const OptionSpec kMaxPerAddress;
extern const OptionSpec kRequestTimeout;
extern const OptionSpec kStallTimeout;
extern const OptionSpec kProxyRate;
extern const OptionSpec kDigests;
extern const OptionSpec kSigningKey;
extern const OptionSpec kExpiresDays;
extern const OptionSpec kReleaseFolder;
extern const OptionSpec kKeep;
extern const OptionSpec kKeyFile;
extern const OptionSpec kSignedFolder;
extern const OptionSpec kGame;
extern const OptionSpec kPlatform;
extern const OptionSpec kBundleFile;
}  // namespace cli
