#include "data/update_keys.h"

#include <string>

namespace {

// Set by the build (KESTRUNE_UPDATE_KEY); empty when the program carries no key of its own.
constexpr std::string_view kBuiltInKey = KESTRUNE_BUILT_IN_UPDATE_KEY;

}  // namespace

std::optional<std::vector<Ed25519PublicKey>> ReadUpdateKeys(const Settings& settings) {
  return ReadUpdateKeys(settings, kBuiltInKey);
}

std::optional<std::vector<Ed25519PublicKey>> ReadUpdateKeys(const Settings& settings, std::string_view builtIn) {
  std::vector<Ed25519PublicKey> keys;
  const auto add = [&keys](std::string_view text) {
    const std::optional<Ed25519PublicKey> key = PublicKeyFromBase64(text);
    if (!key) return false;
    keys.push_back(*key);
    return true;
  };
  if (!builtIn.empty() && !add(builtIn)) return std::nullopt;
  for (const wchar_t* name : {L"update_key", L"update_key2"}) {
    const std::wstring value = settings.GetValue(name);
    if (value.empty()) continue;
    // Settings hold bytes as characters U+0000..U+00FF; a key is ASCII.
    std::string text;
    for (const wchar_t c : value) {
      if (c > 0x7F) return std::nullopt;
      text.push_back(static_cast<char>(c));
    }
    if (!add(text)) return std::nullopt;
  }
  return keys;
}
