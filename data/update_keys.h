#pragma once
// The publisher's public keys a game folder trusts: `update_key=` and `update_key2=` in the
// settings (base64 of a 32-byte Ed25519 key; the second allows a rotation), and the key built in
// with the KESTRUNE_UPDATE_KEY build option.
#include <optional>
#include <string_view>
#include <vector>

#include "data/ed25519.h"
#include "data/settings.h"

// The keys to check listings with: none when no key is configured (listings are then read as
// unsigned ones always were). Nothing when a configured key is not base64 of exactly 32 bytes:
// the settings are broken.
std::optional<std::vector<Ed25519PublicKey>> ReadUpdateKeys(const Settings& settings);

// The same, with `builtIn` standing for the key built into the program (empty: none).
std::optional<std::vector<Ed25519PublicKey>> ReadUpdateKeys(const Settings& settings, std::string_view builtIn);
