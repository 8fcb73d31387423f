/*
 * Builds the names a workspace and its agents have on the hub. Agent ids go through agent_token,
 * which escapes the bytes a name may not hold, and agent_from_token undoes it; workspace names are
 * inserted as they stand, so they must already be valid. consumer_name also bounds its length, and
 * replaces a long token with a SHA-256 digest, from which the id cannot be read back.
 */
#include "hub/subjects.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace kiv::hub {

namespace {

bool token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string agent_token(std::string_view id) {
  std::string token;
  token.reserve(id.size());
  for (const char c : id) {
    if (token_char(c)) {
      token += c;
    } else {
      // The cast keeps a byte above 7F from being formatted as a negative number where char is
      // signed. A '.' becomes "=2E", and a two-byte UTF-8 character becomes two escapes.
      token += fmt::format("={:02X}", static_cast<unsigned char>(c));
    }
  }
  return token;
}

std::optional<std::string> agent_from_token(std::string_view token) {
  std::string id;
  for (std::size_t i = 0; i < token.size(); ++i) {
    const char c = token[i];
    if (token_char(c)) {
      id += c;
      continue;
    }
    // An escape needs two more characters: in "a=2" the '=' is at 1, and 1 + 2 reaches the size 3,
    // so the token is refused. A raw character outside the set is refused as well.
    if (c != '=' || i + 2 >= token.size()) return std::nullopt;
    const int high = hex_value(token[i + 1]);
    const int low = hex_value(token[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    id += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return id;
}

std::string stream_name(std::string_view workspace) { return fmt::format("kiv_{}", workspace); }
std::string bucket_name(std::string_view workspace) { return fmt::format("kiv_{}_presence", workspace); }
std::string agent_subject(std::string_view workspace, std::string_view id) {
  return fmt::format("kiv.{}.to.{}", workspace, agent_token(id));
}
std::string all_agents_subject(std::string_view workspace) { return fmt::format("kiv.{}.to.*", workspace); }
std::string consumer_name(std::string_view id) {
  std::string name = fmt::format("to_{}", agent_token(id));
  // The limit covers the prefix too: a token of 197 characters makes exactly 200 and stays, one of
  // 198 takes the digest form, which is 4 + 64 = 68 characters long.
  if (name.size() <= kMaxConsumerName) return name;
  return "toh_" + sha256_hex(id);
}
std::string inbox_prefix(std::string_view workspace) { return fmt::format("_INBOX_{}", workspace); }

// FIPS 180-4, for names only (nothing secret passes through it).
std::string sha256_hex(std::string_view data) {
  static constexpr std::array<std::uint32_t, 64> k = {
      0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
      0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
      0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
      0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
      0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
      0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
      0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
      0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
  std::array<std::uint32_t, 8> h = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                    0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::string padded(data);
  // Padding adds one 0x80 byte, zeros up to 56 modulo 64, then the bit length in 8 bytes. A 3-byte
  // message fills one block (4, 56, 64); a 56-byte one needs two (57, 120, 128).
  padded += static_cast<char>(0x80);
  while (padded.size() % 64 != 56) padded += '\0';
  const std::uint64_t bits = static_cast<std::uint64_t>(data.size()) * 8;
  for (int i = 7; i >= 0; --i) padded += static_cast<char>((bits >> (i * 8)) & 0xff);
  const auto rotr = [](std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };
  for (std::size_t block = 0; block < padded.size(); block += 64) {
    std::array<std::uint32_t, 64> w{};
    for (int i = 0; i < 16; ++i) {
      for (int b = 0; b < 4; ++b) {
        // Shifting builds each word big-endian whatever the host's byte order, and the unsigned
        // cast stops a high byte from being sign-extended over the bits already there.
        w[i] = (w[i] << 8) | static_cast<unsigned char>(padded[block + static_cast<std::size_t>(i * 4 + b)]);
      }
    }
    for (int i = 16; i < 64; ++i) {
      const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    auto v = h;
    for (int i = 0; i < 64; ++i) {
      const std::uint32_t s1 = rotr(v[4], 6) ^ rotr(v[4], 11) ^ rotr(v[4], 25);
      const std::uint32_t ch = (v[4] & v[5]) ^ (~v[4] & v[6]);
      const std::uint32_t t1 = v[7] + s1 + ch + k[static_cast<std::size_t>(i)] + w[i];
      const std::uint32_t s0 = rotr(v[0], 2) ^ rotr(v[0], 13) ^ rotr(v[0], 22);
      const std::uint32_t maj = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
      const std::uint32_t t2 = s0 + maj;
      // The new state is built whole from the old v before it is assigned, so no element sees
      // another's new value.
      v = {t1 + t2, v[0], v[1], v[2], v[3] + t1, v[4], v[5], v[6]};
    }
    for (std::size_t i = 0; i < 8; ++i) h[i] += v[i];
  }
  std::string hex;
  // The zero padding matters: a word below 10000000 hex would otherwise shorten the 64-digit
  // result.
  for (const auto word : h) hex += fmt::format("{:08x}", word);
  return hex;
}

}  // namespace kiv::hub
