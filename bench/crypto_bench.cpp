// Cost of signed releases on the player's side: SHA-256 per downloaded byte against the MD5 we
// already compute, and the signature check a run makes once. In memory, so the figures are the
// hashing alone. Prints the details and, last, "sha256_md5_ratio <x> x" (SHA-256 speed / MD5 speed).
//
// Options: --size-mib N (default 256), --runs N (default 5).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "data/md5.h"
#include "data/sha256.h"
#include "protocol/signed_listing.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t sizeMib = 256;
  int runs = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--size-mib") == 0) sizeMib = std::strtoul(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
  }
  if (sizeMib == 0 || runs <= 0) return 2;
  const std::size_t size = sizeMib << 20;
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 31 + 7);
  constexpr std::size_t kChunk = 256 * 1024;  // the size a download hands over

  std::vector<double> md5Speeds;
  std::vector<double> shaSpeeds;
  for (int run = 0; run < runs; ++run) {
    auto start = Clock::now();
    Md5Context md5;
    md5.Init();
    for (std::size_t at = 0; at < size; at += kChunk) md5.Update(data.data() + at, std::min(kChunk, size - at));
    md5.Final();
    md5Speeds.push_back(static_cast<double>(sizeMib) / Seconds(start));

    start = Clock::now();
    Sha256 sha;
    for (std::size_t at = 0; at < size; at += kChunk) sha.Update(data.data() + at, std::min(kChunk, size - at));
    if (!sha.Finish()) return 1;
    shaSpeeds.push_back(static_cast<double>(sizeMib) / Seconds(start));
  }

  // One run's check: a 10 KiB listing's block verified and its rest hashed.
  const auto key = Ed25519SecretKey::FromSeed({});
  if (!key) return 1;
  std::string rest = "dir:base,100\n";
  while (rest.size() < 10000) rest += "file" + std::to_string(rest.size()) + ".dat,0123456789abcdef0123456789abcdef,1\n";
  const auto block = WriteSignatureBlock({"Alpha", "Linux", 1, 4000000000}, *Sha256::Of(rest), *key);
  if (!block) return 1;
  const std::string body = *block + rest;
  const SignaturePolicy policy{{key->Public()}, "Alpha", "Linux", 1800000000, 0};
  constexpr int kChecks = 200;
  const auto start = Clock::now();
  for (int i = 0; i < kChecks; ++i) {
    SignedListingCheck check(policy);
    check.Feed(body);
    if (check.Finish() != SignatureError::None) return 1;
  }
  const double checkMs = Seconds(start) * 1000 / kChecks;

  const double md5 = Median(md5Speeds);
  const double sha = Median(shaSpeeds);
  std::printf("MD5 (ours)          %8.0f MiB/s\n", md5);
  std::printf("SHA-256 (libgcrypt) %8.0f MiB/s\n", sha);
  std::printf("signed listing check of %zu bytes: %.3f ms per run\n", body.size(), checkMs);
  std::printf("signature_check_ms %.3f ms\n", checkMs);
  std::printf("sha256_md5_ratio %.3f x\n", sha / md5);
  return 0;
}
