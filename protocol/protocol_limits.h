#pragma once
// What a client takes from the update server: the script's path and the limits of the listing
// protocol. The engine enforces them; update-server checks every game against them.
#include <cstddef>
#include <cstdint>

inline constexpr const char* kScriptPath = "/web/update.php";

// The listing capability (query::kListing, protocol/query_encoding.h), added by clients that read a
// listing of any size, asks for a listing form (protocol/listing_form.h). Without it the server
// keeps to what earlier clients read (kListingCapacity); see docs/protocol.md.

inline constexpr std::size_t kMaxGameName = 127;
inline constexpr std::size_t kMaxParameterText = 511;
inline constexpr std::int32_t kListingCapacity = 10240;
inline constexpr std::size_t kMaxLine = 255;
inline constexpr std::size_t kMaxField = 127;
inline constexpr std::size_t kMaxDirName = 63;
inline constexpr std::size_t kMaxRequestTarget = 255;
