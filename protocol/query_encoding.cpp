/*
 * Builds the query strings and request targets a client sends to the update script, and reads a
 * query back into a ScriptRequest on the server's side. Each value is percent-encoded byte by
 * byte. A listing query carries the capability of the form asked for, and the server maps that
 * number back to the highest listed form not above it. ScriptQuery::Add keeps known parameters and
 * marks a conflict when a name comes twice with different values. Request chooses the kind from
 * get and checks what that kind needs.
 */
#include "protocol/query_encoding.h"

#include <algorithm>
#include <iterator>

#include "protocol/extended_listing.h"
#include "protocol/packed_listing.h"
#include "protocol/protocol_limits.h"

namespace {

// The forms a client may ask for, by rising capability value.
const ListingForm* const kListingForms[] = {&kClassicForm, &kExtendedForm, &kPackedForm};

// Add drops any parameter whose name is not in this list.
constexpr std::string_view kKnownParameters[] = {query::kGet, query::kGame,     query::kPlatform, query::kDir,
                                                 query::kFileName, query::kListing, query::kPack, query::kMap};

std::string Parameter(std::string_view name, std::string_view value) {
  return std::string(name) + "=" + EncodeQueryValue(value);
}

}  // namespace

bool NeedsQueryEscape(unsigned char byte) {
  // Control bytes, space, DEL and every byte above 0x7F are always escaped.
  if (byte <= 0x20 || byte >= 0x7F) return true;
  switch (byte) {
    case '%': case '&': case '#': case '+': case '=': case '?':  // the query's own syntax
    case '"': case '<': case '>': case '\\': case '^': case '`': case '{': case '|': case '}':  // not valid in a request line
      return true;
    default:
      return false;
  }
}

// "a b&c" becomes "a%20b%26c", with upper-case hex digits.
std::string EncodeQueryValue(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(value.size());
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (NeedsQueryEscape(byte)) {
      encoded += '%';
      encoded += kHex[byte >> 4];
      encoded += kHex[byte & 0x0F];
    } else {
      encoded += c;
    }
  }
  return encoded;
}

std::string CapabilityParameter(const ListingForm& form) {
  // A form with capability 0 adds no listing parameter, so its query carries only game and
  // platform.
  if (form.capability == 0) return {};
  return Parameter(query::kListing, std::to_string(form.capability));
}

std::string ListingQuery(std::string_view game, std::string_view platform, const ListingForm& form) {
  std::string text = Parameter(query::kGame, game) + "&" + Parameter(query::kPlatform, platform);
  if (form.capability != 0) text += "&" + CapabilityParameter(form);
  return text;
}

std::string FileRequestTarget(std::string_view game, std::string_view platform, std::string_view dir,
                              std::string_view fileName) {
  return std::string(kScriptPath) + "?" + Parameter(query::kGet, query::kGetFile) + "&" + Parameter(query::kGame, game) +
         "&" + Parameter(query::kPlatform, platform) + "&" + Parameter(query::kDir, dir) + "&" +
         Parameter(query::kFileName, fileName);
}

std::span<const ListingForm* const> ListingForms() { return kListingForms; }

const ListingForm& ListingFormAskedFor(std::optional<std::string_view> capability) {
  // At most nine digits, so the value stays below 10^9 and fits an unsigned. An empty or non-digit
  // value means the classic form.
  if (!capability || capability->empty() || capability->size() > 9) return kClassicForm;
  unsigned value = 0;
  for (const char c : *capability) {
    if (c < '0' || c > '9') return kClassicForm;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  const ListingForm* asked = &kClassicForm;
  // The forms are in rising order and the last one not above the value wins: 7 yields kPackedForm,
  // whose capability is 3.
  for (const ListingForm* form : kListingForms) {
    if (form->capability <= value) asked = form;
  }
  return *asked;
}

void ScriptQuery::Add(std::string_view name, std::string_view value) {
  if (std::find(std::begin(kKnownParameters), std::end(kKnownParameters), name) == std::end(kKnownParameters)) return;
  const auto [found, inserted] = m_values.emplace(std::string(name), std::string(value));
  // A repeat with the same value is harmless; a different value makes Request refuse the whole
  // query.
  if (!inserted && found->second != value) m_conflict = true;
}
std::string PackRequestTarget(std::string_view game, std::string_view platform, std::string_view packId) {
  return std::string(kScriptPath) + "?" + Parameter(query::kGet, query::kGetPack) + "&" + Parameter(query::kGame, game) +
         "&" + Parameter(query::kPlatform, platform) + "&" + Parameter(query::kPack, packId);
}

std::string MapRequestTarget(std::string_view game, std::string_view platform, const Sha256Digest& map) {
  return std::string(kScriptPath) + "?" + Parameter(query::kGet, query::kGetMap) + "&" + Parameter(query::kGame, game) +
         "&" + Parameter(query::kPlatform, platform) + "&" + Parameter(query::kMap, Sha256ToHex(map));
}

const std::string* ScriptQuery::Find(std::string_view name) const {
  const auto found = m_values.find(name);
  return found == m_values.end() ? nullptr : &found->second;
}

ScriptRequest ScriptQuery::Request() const {
  ScriptRequest request;
  // Every refusal returns the request as default-constructed.
  if (m_conflict) return request;
  const std::string* game = Find(query::kGame);
  const std::string* platform = Find(query::kPlatform);
  if (const std::string* get = Find(query::kGet); get && *get == query::kGetPack) {
    const std::string* pack = Find(query::kPack);
    if (!game || !platform || !pack || !IsValidPackId(*pack)) return request;
    request.kind = ScriptRequest::Kind::Pack;
    request.packId = *pack;
  } else if (get && *get == query::kGetMap) {
    const std::string* map = Find(query::kMap);
    const std::optional<Sha256Digest> digest = map ? Sha256FromHex(*map) : std::nullopt;
    // Lower-case hex only, as the listing writes it: one map has one name.
    if (!game || !platform || !digest || Sha256ToHex(*digest) != *map) return request;
    request.kind = ScriptRequest::Kind::Map;
    request.map = *digest;
  } else if (get) {
    const std::string* dir = Find(query::kDir);
    const std::string* fileName = Find(query::kFileName);
    // Any get value other than the pack, map and file values is refused.
    if (*get != query::kGetFile || !game || !platform || !dir || !fileName) return request;
    request.kind = ScriptRequest::Kind::File;
    request.dir = *dir;
    request.fileName = *fileName;
  } else {
    // A query without get asks for a listing, in the form its listing value chooses.
    if (!game || !platform) return request;
    request.kind = ScriptRequest::Kind::Listing;
    const std::string* capability = Find(query::kListing);
    request.form = &ListingFormAskedFor(capability ? std::optional<std::string_view>(*capability) : std::nullopt);
  }
  // Every branch that reaches here has checked game and platform, so both pointers are non-null.
  request.game = *game;
  request.platform = *platform;
  return request;
}
