/*
 * Turns the argument words into a CommandLine by way of a command table, and makes the usage text
 * from the same table. ReadCommandLine picks the command by its first word, or else the one
 * without a word. It then looks each option up in that command's own list, so specs sharing a name
 * such as --out mean what the chosen command gives them. A value goes straight into a
 * CommandOptions text member, or through the spec's take function, which checks it. Fallbacks,
 * required options and needs are checked afterwards, in that order.
 */
#include "server/command_line.h"

#include <sys/socket.h>

#include <cstddef>
#include <optional>

#include "protocol/listing_form.h"
#include "server/listen_address.h"
#include "server/signing_key.h"

namespace {

// Usage lines wrap at this many columns; a single word longer than this still gets a line of its
// own.
constexpr std::size_t kUsageWidth = 100;
// Option help starts at this column in the Options list; an entry already this wide or wider is
// followed by one space instead.
constexpr std::size_t kHelpColumn = 26;

// One argument word split into an option name and a value, as SplitOption reads it.
struct OptionWord {
  std::string name;
  std::string value;
  bool inlineValue = false;  // the value came after '=' in the same word
};

// Only a word starting with "--" is split, at its first '=': "--root=/a=b" gives name "--root" and
// value "/a=b". Any other word, such as "-x=1" or "--quiet", stays whole as the name, and
// ReadCommandLine looks up that whole word.
OptionWord SplitOption(const std::string& word) {
  OptionWord option{word, {}, false};
  if (const std::size_t equals = word.find('='); word.rfind("--", 0) == 0 && equals != std::string::npos) {
    option.name = word.substr(0, equals);
    option.value = word.substr(equals + 1);
    option.inlineValue = true;
  }
  return option;
}

// A whole number from 1 to `maximum`, digits only.
bool ParseCount(const std::string& text, unsigned maximum, unsigned& value) {
  // More than six digits is refused before any arithmetic, so `parsed` stays below a million and
  // cannot overflow; blanks, signs and zero are refused too. `value` is written only on success.
  if (text.empty() || text.size() > 6) return false;
  unsigned parsed = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    parsed = parsed * 10 + static_cast<unsigned>(c - '0');
  }
  if (parsed == 0 || parsed > maximum) return false;
  value = parsed;
  return true;
}

// A switch: its value is always empty and the error is never set.
bool TakeQuiet(const std::string&, CommandOptions& options, std::string&) {
  options.quiet = true;
  return true;
}

bool TakeJson(const std::string&, CommandOptions& options, std::string&) {
  options.json = true;
  return true;
}

bool TakeTrustedProxy(const std::string& value, CommandOptions& options, std::string& error) {
  ListenAddress proxy;
  std::string reason;
  // An address as clients arrive from it: numeric, with a dummy port for the parser.
  const std::string bracketed = value.find(':') != std::string::npos ? "[" + value + "]:0" : value + ":0";
  if (!ParseListenAddress(bracketed, proxy, reason)) {
    error = "--trusted-proxy: " + reason;
    return false;
  }
  // The entry is kept as AddressText prints it, the same text ConnectionGuard builds for each
  // client, so a trusted entry matches however it was written.
  options.guard.trusted.insert(AddressText(reinterpret_cast<const sockaddr*>(&proxy.socket)));
  return true;
}

bool TakeMaxPerAddress(const std::string& value, CommandOptions& options, std::string& error) {
  // From 1 to 100000; the guard setting changes only when the value parses.
  if (ParseCount(value, 100000, options.guard.perAddressLimit)) return true;
  error = "--max-per-address: expected a number from 1, got \"" + value + "\"";
  return false;
}

// A time-out of 1 s to an hour, for the option `name`.
bool TakeSeconds(const char* name, const std::string& value, std::chrono::milliseconds& time, std::string& error) {
  unsigned count = 0;
  if (!ParseCount(value, 3600, count)) {
    error = std::string(name) + ": expected seconds from 1, got \"" + value + "\"";
    return false;
  }
  // "90" becomes 90 s, held as 90000 ms; 3600 is the most ParseCount lets through.
  time = std::chrono::seconds(count);
  return true;
}

// --request-timeout and --stall-timeout share TakeSeconds and differ only in the name shown in the
// error and the GuardSettings member they set.
bool TakeRequestTimeout(const std::string& value, CommandOptions& options, std::string& error) {
  return TakeSeconds("--request-timeout", value, options.guard.requestDeadline, error);
}

bool TakeStallTimeout(const std::string& value, CommandOptions& options, std::string& error) {
  return TakeSeconds("--stall-timeout", value, options.guard.sendStall, error);
}

bool TakeProxyRate(const std::string& value, CommandOptions& options, std::string& error) {
  if (ParseCount(value, 1000000, options.guard.forwardedPerSecond)) return true;
  error = "--proxy-rate: expected requests a second from 1, got \"" + value + "\"";
  return false;
}

bool TakeExpiresDays(const std::string& value, CommandOptions& options, std::string& error) {
  const std::optional<std::uint64_t> days = ParseDecimalU64(value);
  // Text ParseDecimalU64 cannot read is refused, as are zero and anything past kMaxExpiryDays.
  if (!days || *days == 0 || *days > kMaxExpiryDays) {
    error = "--expires-days takes a whole number of days from 1 to " + std::to_string(kMaxExpiryDays);
    return false;
  }
  options.expiresDays = *days;
  return true;
}

bool TakeKeep(const std::string& value, CommandOptions& options, std::string& error) {
  // ParseCount refuses zero, so "0" is checked first and sets keepHours to 0; other values run
  // from 1 to 8760, a year of hours.
  if (value == "0") {
    options.keepHours = 0;
    return true;
  }
  if (ParseCount(value, 24 * 365, options.keepHours)) return true;
  error = "--keep: expected hours, got \"" + value + "\"";
  return false;
}

// A linear search of the chosen command's options only. An option that only other commands take is
// unknown here, and of the specs named "--out" the one this command lists is found.
const CommandOption* FindOption(const CommandSpec& command, const std::string& name) {
  for (const CommandOption& option : command.options) {
    if (name == option.spec->name) return &option;
  }
  return nullptr;
}

// "--root DIR" for an option with a value, "--quiet" for a switch; the same text serves the usage
// lines and the Options list.
std::string OptionText(const OptionSpec& spec) {
  return spec.value ? std::string(spec.name) + " " + spec.value : std::string(spec.name);
}

// `head` and then `words`, joined by spaces into lines of at most kUsageWidth; a word that does
// not fit starts the next line, `indent` spaces in.
std::string Wrap(const std::string& head, const std::vector<std::string>& words, std::size_t indent) {
  // With head "usage: prog" (11 columns) and indent 12, words follow one space apart until the
  // next would pass column 100. Continuation lines then start under the first word after the head.
  // An empty head sets lineStart, so the first word gets no leading space; the result always ends
  // in a newline.
  std::string text = head;
  std::size_t column = head.size();
  bool lineStart = head.empty();
  for (const std::string& word : words) {
    if (!lineStart && column + 1 + word.size() > kUsageWidth) {
      text += "\n" + std::string(indent, ' ');
      column = indent;
      lineStart = true;
    }
    if (!lineStart) {
      text += ' ';
      ++column;
    }
    text += word;
    column += word.size();
    lineStart = false;
  }
  return text + "\n";
}

// Splits on single spaces and drops the empty pieces that runs of spaces leave, so "a  b" gives
// "a" and "b"; Wrap then rejoins a command's about text to its own width.
std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t space = text.find(' ', start);
    const std::size_t end = space == std::string_view::npos ? text.size() : space;
    if (end > start) words.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

}  // namespace

namespace cli {
const OptionSpec kRoot{"--root", "DIR", "the published games: DIR/<game>/<platform>/<dir>/<files>",
                       &CommandOptions::root};
const OptionSpec kListen{"--listen", "ADDR:PORT",
                         "IPv4 or name, [IPv6]:PORT, or :PORT for every address; port 0 picks one",
                         &CommandOptions::listen};
// Same name and member as kListen but with export's help; UsageText tells specs apart by address,
// so both are listed when both are used.
const OptionSpec kNginxListen{"--listen", "ADDR:PORT", "export: where nginx listens (default 0.0.0.0:80)",
                              &CommandOptions::listen};
const OptionSpec kLog{"--log", "FILE", "request log (combined format) in FILE instead of standard output",
                      &CommandOptions::log};
// A null value name makes this a switch: ReadCommandLine takes no value for it and refuses
// "--quiet=...".
const OptionSpec kQuiet{"--quiet", nullptr, "no request log", nullptr, &TakeQuiet};
const OptionSpec kJson{"--json", nullptr, "check: the findings as one JSON object, for scripts and CI", nullptr,
                       &TakeJson};
const OptionSpec kTrustedProxy{"--trusted-proxy", "ADDR",
                               "a proxy or CDN address exempt from the connection limits; each client\n"
                               "it forwards (X-Forwarded-For) is held to --proxy-rate (repeatable)",
                               nullptr, &TakeTrustedProxy};
const OptionSpec kProxyRate{"--proxy-rate", "N",
                            "requests a second each client behind a trusted proxy may make,\n"
                            "with bursts of ten seconds' worth (default 200)",
                            nullptr, &TakeProxyRate};
const OptionSpec kMaxPerAddress{"--max-per-address", "N", "connections one client address may hold (default 64)",
                                nullptr, &TakeMaxPerAddress};
const OptionSpec kRequestTimeout{"--request-timeout", "SECS", "time a request may take to arrive whole (default 10)",
                                 nullptr, &TakeRequestTimeout};
const OptionSpec kStallTimeout{"--stall-timeout", "SECS",
                               "a reply whose peer takes none of its bytes for SECS ends (default 20)", nullptr,
                               &TakeStallTimeout};
const OptionSpec kDigests{"--digests", "FILE",
                          "where digests are kept between runs (default: $STATE_DIRECTORY/digests\n"
                          "under systemd, else in $XDG_STATE_HOME or ~/.local/state, in\n"
                          "kestrune-update-server/ROOT.digests, ROOT's path with / as -)",
                          &CommandOptions::digests};
// A service is handed its key as the credential signing-key (LoadCredential=signing-key:FILE).
const OptionSpec kSigningKey{"--signing-key", "FILE",
                             "sign the extended listings with this key (from keygen);\n"
                             "under systemd, the credential signing-key when it is given",
                             &CommandOptions::signingKey, nullptr, nullptr, &SigningKeyCredential};
// Because of needs, ReadCommandLine refuses --expires-days unless --signing-key was given or
// filled from its credential fallback.
const OptionSpec kExpiresDays{"--expires-days", "N",
                              "signatures expire N days after they are made (default 30, at most 90):\n"
                              "a replayed listing can hold a player on its release that long",
                              nullptr, &TakeExpiresDays, "--signing-key"};
// "--out" is defined four times with different help and members; each command lists the one it
// takes.
const OptionSpec kReleaseFolder{"--out", "OUT", "export: the folder of the releases and the nginx configuration",
                                &CommandOptions::out};
const OptionSpec kKeep{"--keep", "HOURS", "export: releases replaced more than HOURS ago are removed (default 24)",
                       nullptr, &TakeKeep};
const OptionSpec kKeyFile{"--out", "FILE", "keygen: the new key file (an existing file is never overwritten)",
                          &CommandOptions::out};
const OptionSpec kSignedFolder{"--out", "OUT", "sign: where <game>/<platform>.listing are written (default DIR)",
                               &CommandOptions::out};
const OptionSpec kGame{"--game", "GAME", "bundle: the game, as its folder under DIR is named", &CommandOptions::game};
const OptionSpec kPlatform{"--platform", "P", "bundle: WinXP, Win64 or Linux", &CommandOptions::platform};
const OptionSpec kBundleFile{"--out", "FILE",
                             "bundle: Setup .exe or .zip (Windows), .tar.gz (Linux); replaced whole",
                             &CommandOptions::out};
}  // namespace cli

bool ReadCommandLine(std::span<const CommandSpec> commands, const std::vector<std::string>& arguments, CommandLine& line,
                     std::string& error) {
  std::size_t first = 0;
  line.command = nullptr;
  // Every command is compared with the first word, so a later match replaces an earlier one. Only
  // a match makes the options start after that word.
  for (const CommandSpec& command : commands) {
    if (*command.word != '\0' && !arguments.empty() && arguments[0] == command.word) {
      line.command = &command;
      first = 1;
    }
  }
  // With no match, the first command with an empty word is used, and arguments[0] is read as its
  // first option.
  for (const CommandSpec& command : commands) {
    if (line.command == nullptr && *command.word == '\0') line.command = &command;
  }
  if (line.command == nullptr) {
    error = "no command";
    return false;
  }
  std::set<std::string> given;
  for (std::size_t i = first; i < arguments.size(); ++i) {
    const std::string& word = arguments[i];
    // --help and --version stop the reading and return true, so the required and needs checks are
    // skipped; options before them are already applied.
    if (word == "--help" || word == "-h") {
      line.help = true;
      return true;
    }
    if (word == "--version") {
      line.version = true;
      return true;
    }
    OptionWord option = SplitOption(word);
    const CommandOption* known = FindOption(*line.command, option.name);
    // A switch written with "=value" is refused as an unknown argument.
    if (known == nullptr || (known->spec->value == nullptr && option.inlineValue)) {
      error = "unknown argument \"" + word + "\"";
      return false;
    }
    // The next word is taken as the value whatever it looks like, so "--root --quiet" sets root to
    // "--quiet".
    if (known->spec->value != nullptr && !option.inlineValue) {
      if (i + 1 >= arguments.size()) {
        error = option.name + " needs a value";
        return false;
      }
      option.value = arguments[++i];
    }
    // A repeated option overwrites its text member, so the last one wins. A take function runs
    // each time, which is how --trusted-proxy gathers several addresses.
    if (known->spec->text != nullptr) {
      line.options.*known->spec->text = option.value;
    } else if (!known->spec->take(option.value, line.options, error)) {
      return false;
    }
    given.insert(option.name);
  }
  // Only text options that were not given use a fallback. A non-empty answer fills the member and
  // counts as given; coming before the checks below, it can satisfy a required option or another
  // option's needs.
  for (const CommandOption& option : line.command->options) {
    if (option.spec->fallback == nullptr || option.spec->text == nullptr || given.count(option.spec->name) != 0)
      continue;
    std::string value = option.spec->fallback();
    if (value.empty()) continue;
    line.options.*option.spec->text = std::move(value);
    given.insert(option.spec->name);
  }
  for (const CommandOption& option : line.command->options) {
    if (option.required && given.count(option.spec->name) == 0) {
      error = std::string(option.spec->name) + " is required";
      return false;
    }
  }
  // A needs check looks only at `given`, so the two options may come in either order.
  for (const CommandOption& option : line.command->options) {
    const char* needs = option.spec->needs;
    if (needs != nullptr && given.count(option.spec->name) != 0 && given.count(needs) == 0) {
      error = std::string(option.spec->name) + " needs " + needs;
      return false;
    }
  }
  return true;
}

std::string UsageText(const char* program, std::span<const CommandSpec> commands) {
  std::string text;
  for (const CommandSpec& command : commands) {
    // The first command's line begins "usage: ", and later ones begin with seven spaces so the
    // program names line up; continuation lines start one column past the head.
    std::string head = std::string(text.empty() ? "usage: " : "       ") + program;
    if (*command.word != '\0') head += std::string(" ") + command.word;
    std::vector<std::string> words;
    for (const CommandOption& option : command.options) {
      const std::string shown = OptionText(*option.spec);
      // Required options stand bare. Others are bracketed, with "..." after the bracket when
      // repeatable, as in "[--trusted-proxy ADDR]...".
      words.push_back(option.required ? shown : "[" + shown + "]" + (option.repeatable ? "..." : ""));
    }
    text += Wrap(head, words, head.size() + 1);
  }
  text += std::string("       ") + program + " --help | --version\n";
  for (const CommandSpec& command : commands) {
    // Each command's about text, rewrapped from its words after "word:", with continuation lines
    // two spaces in.
    text += Wrap(*command.word != '\0' ? std::string(command.word) + ":" : "(no command):", Words(command.about), 2);
  }
  text += "Options:\n";
  std::vector<const OptionSpec*> listed;
  for (const CommandSpec& command : commands) {
    for (const CommandOption& option : command.options) {
      bool seen = false;
      // Specs are compared by address, so one that several commands share is listed once, where
      // the first command taking it puts it.
      for (const OptionSpec* spec : listed) seen = seen || spec == option.spec;
      if (seen) continue;
      listed.push_back(option.spec);
      std::string entry = "  " + OptionText(*option.spec);
      entry += entry.size() < kHelpColumn ? std::string(kHelpColumn - entry.size(), ' ') : std::string(" ");
      std::string_view help = option.spec->help;
      // Each '\n' in the help ends a line, and the next one is padded to kHelpColumn so it sits
      // under the first.
      for (std::size_t newline; (newline = help.find('\n')) != std::string_view::npos;) {
        entry += std::string(help.substr(0, newline)) + "\n" + std::string(kHelpColumn, ' ');
        help.remove_prefix(newline + 1);
      }
      text += entry + std::string(help) + "\n";
    }
  }
  return text;
}
