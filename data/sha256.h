#pragma once
// SHA-256 of data that arrives in pieces (libgcrypt).
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct gcry_md_handle;  // libgcrypt's digest context

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // False when the library could not give us a context; Update then does nothing and Finish
  // gives nothing.
  bool Ok() const { return m_handle != nullptr; }
  void Update(const void* data, std::size_t size);
  void Update(std::string_view bytes) { Update(bytes.data(), bytes.size()); }
  // The digest of everything given to Update; the context is spent afterwards.
  std::optional<Sha256Digest> Finish();
  // The digest of everything given to Update, and the context starts again empty.
  std::optional<Sha256Digest> FinishAndReset();

  static std::optional<Sha256Digest> Of(std::string_view bytes);

 private:
  struct Close {
    void operator()(gcry_md_handle* handle) const;
  };
  std::unique_ptr<gcry_md_handle, Close> m_handle;
};

// 64 lower-case hexadecimal digits.
std::string Sha256ToHex(const Sha256Digest& digest);
// 64 hexadecimal digits in either case; nothing for any other text.
std::optional<Sha256Digest> Sha256FromHex(std::string_view text);
