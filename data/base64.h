#pragma once
// Base64 (RFC 4648, standard alphabet, with padding): how keys and signatures travel as text.
#include <optional>
#include <string>
#include <string_view>

std::string Base64Encode(std::string_view bytes);
// Only the canonical form of some bytes is taken: no white space, no missing or extra padding,
// no stray bits in the last character. Nothing for any other text.
std::optional<std::string> Base64Decode(std::string_view text);
