/*
 * Holds every game's listings against the client's size and naming limits, and turns the findings
 * into plain lines or JSON. CheckCatalog walks each game and platform the catalog names, builds
 * its listing and passes it to CheckListing. CheckListing measures the game name, request text,
 * directory and file lines and request targets, and sorts what it finds into problems, warnings
 * and listings that are too long only for earlier clients. CheckCatalog merges these, folds the
 * listings too long for earlier clients into one warning, and adds folders that lead out of the
 * root as problems. CheckReportLines and CheckReportJson then write each finding once, with
 * control bytes escaped by Printable.
 */
#include "server/limits_check.h"

#include <algorithm>

#include "server/earlier_clients.h"
#include "server/listing_publisher.h"
#include "protocol/extended_listing.h"
#include "protocol/listing_form.h"
#include "protocol/packed_listing.h"
#include "protocol/platform.h"
#include "protocol/query_encoding.h"
#include "common/utf8.h"

namespace {

// Builds the text of a limit finding: TooLong("digest", 40, 32) gives "digest is 40 bytes; the
// client takes at most 32".
std::string TooLong(std::string_view what, std::size_t size, std::size_t limit) {
  return std::string(what) + " is " + std::to_string(size) + " bytes; the client takes at most " +
         std::to_string(limit);
}

}  // namespace

// Copies `text` byte by byte. A byte below 0x20, or 0x7F, becomes a backslash, an x and its two
// hex digits, so a newline gives \x0A. Bytes from 0x80 up pass unchanged, so UTF-8 names stay
// readable.
std::string Printable(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    } else {
      out += c;
    }
  }
  return out;
}

CheckFindings CheckListing(const std::string& game, const std::string& platform, const Listing& listing) {
  CheckFindings findings;
  // report adds to problems and warn adds to warnings; both escape the location but not the
  // message, which the checks below build from fixed text and sizes.
  const auto report = [&findings](const std::string& where, const std::string& what) {
    findings.problems.push_back(Printable(where) + ": " + what);
  };
  const auto warn = [&findings](const std::string& where, const std::string& what) {
    findings.warnings.push_back(Printable(where) + ": " + what);
  };
  const std::string base = game + "/" + platform;
  // The open form's line with every field at its widest: it must fit whatever the file's size and
  // place in the pack.
  ExtendedFileFields widest{~std::uint64_t{0}, Sha256Digest{}};
  widest.packOffset = ~std::uint64_t{0};
  widest.mapSha256 = Sha256Digest{};

  if (game.size() > kMaxGameName) report(base, TooLong("game name", game.size(), kMaxGameName));
  // Our clients add the capability to the same text; the longer form is the one that must fit.
  const std::string parameters = ListingQuery(game, platform, kExtendedForm);
  // The capability's parameter text, quoted in the message for a listing past the classic
  // capacity.
  const std::string capability = CapabilityParameter(kExtendedForm);
  if (parameters.size() > kMaxParameterText)
    report(base, TooLong("listing request parameter text", parameters.size(), kMaxParameterText));

  // Entries left out while the listing was built: those marked skipped only warn, and the rest are
  // problems.
  for (const LeftOut& item : listing.leftOut) {
    if (item.skipped) {
      warn(item.where, item.why);
    } else {
      report(item.where, item.why);
    }
  }

  // Without an updater name the platform is one no client requests, which is only a warning, and
  // the reduced-listing checks below do not run.
  const auto updaterName = UpdaterNameFor(platform);
  if (!updaterName) {
    warn(base, "no client asks for platform \"" + platform + "\" (they ask for WinXP, Win64 or Linux)");
  } else if (!listing.dirs.empty()) {
    // The reduced listing is what a client without the capability gets; no result means no
    // directory lists the updater. Its entries are counted across all directories: an updater
    // entry alone gives 1, below 2, so Settings.dat is reported missing.
    const auto reduced = ListingForEarlierClients(listing, platform);
    std::size_t entries = 0;
    if (reduced)
      for (const ListedDir& dir : reduced->dirs) entries += dir.files.size();
    if (!reduced) {
      report(base, "no \"" + *updaterName + "\" entry in any directory; clients refuse the listing");
    } else if (entries < 2) {
      report(base, "no \"Settings.dat\" entry; a client that updates its \"" + *updaterName +
                       "\" cannot take its settings");
    }
  }

  if (listing.dirs.empty()) report(base, "listing names no directory with files; clients reject it");
  // When the classic body passes kListingCapacity, a reduced body for earlier clients that fits
  // puts this listing into the shared pastEarlierClients warning; with no reduced body, or one
  // still too long, it is a problem.
  const ClassicBodies bodies = ClassicListings(listing, platform);
  const std::size_t bodySize = bodies.classic.size();
  const auto capacity = static_cast<std::size_t>(kListingCapacity);
  if (bodySize > capacity) {
    if (bodies.earlier && bodies.earlier->size() <= capacity) {
      findings.pastEarlierClients.push_back(Printable(base) + " (" + std::to_string(bodySize) + " bytes)");
    } else {
      report(base, TooLong("listing", bodySize, capacity) + " without \"" + capability +
                       "\", and earlier clients cannot be pointed to a newer Updater");
    }
  }

  // Names beyond ASCII: clients that ask for the newer listing forms read them as UTF-8; earlier
  // Windows clients read them in their ANSI code page, under another name.
  const std::optional<Platform> known = PlatformFromValue(platform);
  // A valid UTF-8 name beyond ASCII warns only on a known Windows platform; invalid UTF-8 warns on
  // any platform, and ASCII names never warn.
  const bool windows = known && IsWindowsPlatform(*known);
  const auto checkName = [&](const std::string& where, const std::string& name) {
    if (IsAscii(name)) return;
    if (!IsValidUtf8(name)) {
      warn(where, "name is not valid UTF-8: only earlier clients get it (in the classic listing), under a name "
                  "of their system's choosing; rename it in UTF-8");
    } else if (windows) {
      warn(where, "name beyond ASCII: earlier Windows clients install it under another name (read in their ANSI "
                  "code page); current clients install it as named");
    }
  };
  for (const ListedDir& dir : listing.dirs) {
    const std::string where = base + "/" + dir.name;
    checkName(where, dir.name);
    if (dir.name.size() > kMaxDirName) report(where, TooLong("directory name", dir.name.size(), kMaxDirName));
    // The header field is the directory prefix followed by the name, so both lengths count against
    // kMaxField.
    const std::size_t headerField = kDirectoryPrefix.size() + dir.name.size();
    if (headerField > kMaxField)
      report(where, TooLong("header field \"" + std::string(kDirectoryPrefix) + "NAME\"", headerField, kMaxField));
    const std::size_t headerLine = DirectoryHeader(dir.name, dir.files.size()).size();
    if (headerLine > kMaxLine) report(where, TooLong("header line", headerLine, kMaxLine));

    for (const ListedFile& file : dir.files) {
      const std::string fileWhere = where + "/" + file.path;
      checkName(fileWhere, file.path);
      if (file.path.size() > kMaxField) report(fileWhere, TooLong("file name", file.path.size(), kMaxField));
      if (file.digest.size() > kMaxField) report(fileWhere, TooLong("digest", file.digest.size(), kMaxField));
      // The classic file line is path, one separator byte and digest: a 20-byte path with a
      // 32-character digest gives 53.
      const std::size_t line = file.path.size() + 1 + file.digest.size();
      if (line > kMaxLine) report(fileWhere, TooLong("listing line", line, kMaxLine));
      // Measured in the packed form, with the widest fields built above, whichever forms are
      // served.
      const std::size_t openLine = FileLine(kPackedForm, file.path, file.digest, widest).size();
      if (openLine > kMaxOpenFormLine)
        report(fileWhere, TooLong("listing line of the open form (listing=" + std::to_string(kPackedForm.capability) +
                                      ", its fields at their widest)",
                                  openLine, kMaxOpenFormLine));
      // The target a client would request for this file, which has its own limit.
      const std::size_t target = FileRequestTarget(game, platform, dir.name, file.path).size();
      if (target > kMaxRequestTarget)
        report(fileWhere, TooLong("file request target", target, kMaxRequestTarget));
    }
  }
  return findings;
}

// A listing that cannot be built is one problem, and it is counted in neither listings nor files.
CheckReport CheckCatalog(GameCatalog& catalog) {
  CheckReport report;
  std::vector<std::string> leadingOut;
  std::vector<std::string> pastEarlierClients;
  // Games and Platforms both add folders that lead out of the root to leadingOut; these are
  // reported as problems after the loop.
  for (const std::string& game : catalog.Games(&leadingOut)) {
    ++report.games;
    for (const std::string& platform : catalog.Platforms(game, &leadingOut)) {
      Listing listing;
      if (catalog.BuildListing(game, platform, listing) != LookupStatus::Ok) {
        report.problems.push_back(Printable(game + "/" + platform) + ": folder cannot be read");
        continue;
      }
      ++report.listings;
      for (const ListedDir& dir : listing.dirs) report.files += dir.files.size();
      CheckFindings findings = CheckListing(game, platform, listing);
      // Findings are moved, since this listing's CheckFindings is not used afterwards.
      for (std::string& problem : findings.problems) report.problems.push_back(std::move(problem));
      for (std::string& warning : findings.warnings) report.warnings.push_back(std::move(warning));
      for (std::string& listed : findings.pastEarlierClients) pastEarlierClients.push_back(std::move(listed));
    }
  }
  // All listings past the earlier clients' capacity share one warning, which starts for example
  // "a/Win64 (70000 bytes), b/Linux (80000 bytes): past the".
  if (!pastEarlierClients.empty()) {
    std::string which;
    for (const std::string& listed : pastEarlierClients) which += (which.empty() ? "" : ", ") + listed;
    report.warnings.push_back(
        which + ": past the " + std::to_string(kListingCapacity) + " bytes that clients without \"" +
        CapabilityParameter(kExtendedForm) + "\" read, so such clients get only the Updater and Settings.dat, " +
        "update themselves, and then fetch the whole listing. Nothing to do: players who started with this "
        "release's Updater never meet it");
  }
  for (const std::string& where : leadingOut)
    report.problems.push_back(Printable(where) +
                              ": folder leads out of the root; its requests are refused (give --root the folder "
                              "that holds the games themselves)");
  return report;
}

namespace {

// A JSON string of a finding. Names are published as their bytes: a byte that is not part of valid
// UTF-8 is written as the text \xNN, as control bytes already are in the lines.
std::string JsonString(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (std::size_t at = 0; at < text.size();) {
    const char c = text[at];
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7F) {
      out += "\\u00";
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    } else if (byte >= 0x80) {
      const std::size_t length = Utf8SequenceLength(text, at);
      if (length == 0) {
        // The doubled backslash makes the decoded JSON value read \xNN, the same text Printable
        // writes for control bytes.
        out += "\\\\x";
        out += kHex[byte >> 4];
        out += kHex[byte & 0x0F];
        ++at;
      } else {
        out.append(text, at, length);
        at += length;
      }
      continue;
    } else {
      out += c;
    }
    ++at;
  }
  return out + "\"";
}

// The findings in their order, each said once (the same warning may come from several steps).
std::vector<std::string> Once(const std::vector<std::string>& lines) {
  std::vector<std::string> kept;
  // Keeps the first of each equal line in order; each line is compared with every kept one.
  for (const std::string& line : lines)
    if (std::find(kept.begin(), kept.end(), line) == kept.end()) kept.push_back(line);
  return kept;
}

std::string JsonArray(const std::vector<std::string>& lines) {
  std::string out = "[";
  const std::vector<std::string> kept = Once(lines);
  // Duplicates are dropped before writing, so the arrays hold the same findings as the lines
  // output.
  for (std::size_t i = 0; i < kept.size(); ++i) out += (i ? ", " : "") + JsonString(kept[i]);
  return out + "]";
}

}  // namespace

std::string CheckReportLines(const CheckReport& report) {
  std::string out;
  for (const std::string& problem : Once(report.problems)) out += "error: " + problem + "\n";
  for (const std::string& warning : Once(report.warnings)) out += "warning: " + warning + "\n";
  // The ok line appears only with no problems; warnings do not hold it back.
  if (report.problems.empty())
    out += "ok: " + std::to_string(report.games) + " game(s), " + std::to_string(report.listings) + " listing(s), " +
           std::to_string(report.files) + " file(s) within the client's limits\n";
  return out;
}

std::string CheckReportJson(const CheckReport& report) {
  // ok is true exactly when there are no problems; errors and warnings are deduplicated by
  // JsonArray.
  return std::string("{\"ok\": ") + (report.problems.empty() ? "true" : "false") +
         ", \"games\": " + std::to_string(report.games) + ", \"listings\": " + std::to_string(report.listings) +
         ", \"files\": " + std::to_string(report.files) + ", \"errors\": " + JsonArray(report.problems) +
         ", \"warnings\": " + JsonArray(report.warnings) + "}\n";
}

