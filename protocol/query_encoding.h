#pragma once
// Query values as they go on the wire. Names made only of letters, digits and the usual file-name
// punctuation travel unchanged; a byte that is not valid in a request line, or that would change
// the structure of the query, is percent-encoded.
#include <string>
#include <string_view>

// True for bytes that must be encoded: controls and space, bytes of 0x7F and above,
// % & # + = ? (the query's own syntax) and " < > \ ^ ` { | } (not valid in a request line).
bool NeedsQueryEscape(unsigned char byte);
std::string EncodeQueryValue(std::string_view value);

// The parameter text of the listing request: game=G&platform=P.
std::string ListingQuery(std::string_view game, std::string_view platform);
// The request target of one file: the update script with get, game, platform, dir and filename.
std::string FileRequestTarget(std::string_view game, std::string_view platform, std::string_view dir,
                              std::string_view fileName);
