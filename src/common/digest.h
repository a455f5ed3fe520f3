// Hex, base64url, SHA digests and secure random bytes, all on OpenSSL, so that no caller writes
// its own encoder.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace ferntide {

// Two lower-case hex digits for each byte.
std::string lower_hex(std::string_view bytes);

// Base64 with the URL-safe alphabet and without "=" padding (RFC 4648 section 5), as PKCE uses it.
std::string base64url(std::string_view bytes);

// `count` bytes from the system's cryptographically secure source; throws std::runtime_error
// when that source fails.
std::string secure_random_bytes(std::size_t count);

// The raw 32-byte SHA-256 digest of `bytes`.
std::string sha256(std::string_view bytes);

// A digest of data that arrives in pieces (a file read in blocks, an upload's parts).
class Digest {
 public:
  enum class Algorithm { sha1, sha256 };

  explicit Digest(Algorithm algorithm = Algorithm::sha256);
  ~Digest();
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  void update(std::string_view bytes);
  void update(const void* data, std::size_t size);
  // The raw digest of everything given so far; call it once.
  std::string finish();

 private:
  evp_md_ctx_st* context_;
};

}  // namespace ferntide
