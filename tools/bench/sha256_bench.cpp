// SHA-256 throughput on a 64 MiB in-memory buffer, in GB/s (10^9 bytes per second): our hash
// (run-time chosen path), our portable path, and OpenSSL's EVP SHA-256 as the reference. The
// runs alternate and each figure is the best of its runs, so a busy machine skews all alike.
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include "core/sha256.h"

namespace {

double gbps(std::size_t bytes, const std::function<void()>& hash) {
  auto start = std::chrono::steady_clock::now();
  hash();
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return static_cast<double>(bytes) / took.count() / 1e9;
}

}  // namespace

int main() {
  std::vector<std::uint8_t> data(64u << 20);
  std::uint32_t x = 12345;
  for (auto& b : data) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  volatile std::uint8_t sink = 0;
  double ours = 0, portable = 0, openssl = 0;
  for (int run = 0; run < 7; ++run) {
    ours = std::max(ours, gbps(data.size(), [&] { sink = sink ^ lumeno::sha256(data)[0]; }));
    openssl = std::max(openssl, gbps(data.size(), [&] {
      unsigned char md[32];
      unsigned int len = 0;
      EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
      sink = sink ^ md[0];
    }));
    if (run < 3) {
      portable = std::max(portable, gbps(data.size(), [&] {
        sink = sink ^ lumeno::sha256(data, lumeno::Sha256::Engine::Portable)[0];
      }));
    }
  }
  std::printf("ours %.3f hardware %d\nportable %.3f\nopenssl %.3f\n", ours,
              lumeno::sha256_has_hardware() ? 1 : 0, portable, openssl);
  return 0;
}
