#pragma once
// The query of the update script's two requests: the parameter names, their values as they go on
// the wire, the requests as our clients build them, and the parameters as the server reads them.
// Names made only of letters, digits and the usual file-name punctuation travel unchanged; a byte
// that is not valid in a request line, or that would change the structure of the query, is
// percent-encoded.
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "protocol/listing_form.h"

namespace query {
inline constexpr std::string_view kGet = "get";  // "1" in a file request; absent in a listing request
inline constexpr std::string_view kGame = "game";
inline constexpr std::string_view kPlatform = "platform";
inline constexpr std::string_view kDir = "dir";
inline constexpr std::string_view kFileName = "filename";
// The listing capability: the capability value of the listing form the client reads.
inline constexpr std::string_view kListing = "listing";
inline constexpr std::string_view kGetFile = "1";
// The pack request (protocol/packed_listing.h): get=pack and the pack's ID, asked for by ranges.
inline constexpr std::string_view kGetPack = "pack";
inline constexpr std::string_view kPack = "pack";
// The map request: get=map and the SHA-256 of a file's chunk map, as the listing names it.
inline constexpr std::string_view kGetMap = "map";
inline constexpr std::string_view kMap = "map";
}  // namespace query

// True for bytes that must be encoded: controls and space, bytes of 0x7F and above,
// % & # + = ? (the query's own syntax) and " < > \ ^ ` { | } (not valid in a request line).
bool NeedsQueryEscape(unsigned char byte);
std::string EncodeQueryValue(std::string_view value);

// The parameter text of the listing request: game=G&platform=P, and the capability parameter of
// `form` when it has one.
std::string ListingQuery(std::string_view game, std::string_view platform, const ListingForm& form = kClassicForm);
// "listing=N", the parameter that asks for `form`; empty for the classic form.
std::string CapabilityParameter(const ListingForm& form);
// The request target of one file: the update script with get, game, platform, dir and filename.
std::string FileRequestTarget(std::string_view game, std::string_view platform, std::string_view dir,
                              std::string_view fileName);

// The request target of a listing's pack: the update script with get=pack, game, platform and pack.
std::string PackRequestTarget(std::string_view game, std::string_view platform, std::string_view packId);
// The request target of a chunk map: get=map, game, platform and the map's SHA-256 in hex.
std::string MapRequestTarget(std::string_view game, std::string_view platform, const Sha256Digest& map);

// Every listing form a client may ask for, by rising capability value; the classic one first.
std::span<const ListingForm* const> ListingForms();

// The listing form that a capability value asks for: the latest form whose value it reaches. The
// classic form without a value, or for one that is not up to nine plain decimal digits; a later
// client may send a higher value than any form we know, and reads at least what that form gives.
const ListingForm& ListingFormAskedFor(std::optional<std::string_view> capability);

// What a request to the update script asks for.
struct ScriptRequest {
  enum class Kind { Listing, File, Pack, Map, Malformed };
  Kind kind = Kind::Malformed;
  std::string game;
  std::string platform;
  std::string dir;       // of a file request
  std::string fileName;  // of a file request
  std::string packId;    // of a pack request
  Sha256Digest map{};    // of a map request
  const ListingForm* form = &kClassicForm;  // of a listing request: the form the client reads
};

// A request's parameters, decoded, from its query and its form body as the update script reads
// them. Our clients send the same text in both; one name with two different values is ambiguous,
// and the request malformed.
class ScriptQuery {
 public:
  // One parameter; names the script does not know are ignored.
  void Add(std::string_view name, std::string_view value);
  ScriptRequest Request() const;

 private:
  const std::string* Find(std::string_view name) const;

  std::map<std::string, std::string, std::less<>> m_values;
  bool m_conflict = false;
};
