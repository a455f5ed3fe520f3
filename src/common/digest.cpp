// Thin wrappers over OpenSSL's EVP digests, base64 and random source.
#include "common/digest.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace ferntide {

namespace {

[[noreturn]] void digest_failed() { throw std::runtime_error("SHA digest failed."); }

}  // namespace

std::string lower_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string base64url(std::string_view bytes) {
  // EVP_EncodeBlock writes the standard alphabet with padding and a closing NUL.
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()),
                                     static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(length));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return out;
}

std::string secure_random_bytes(std::size_t count) {
  std::string out(count, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
    throw std::runtime_error("The system's secure random source failed.");
  }
  return out;
}

std::string sha256(std::string_view bytes) {
  Digest digest(Digest::Algorithm::sha256);
  digest.update(bytes);
  return digest.finish();
}

Digest::Digest(Algorithm algorithm) : context_(EVP_MD_CTX_new()) {
  if (context_ == nullptr) digest_failed();
  const EVP_MD* md = algorithm == Algorithm::sha1 ? EVP_sha1() : EVP_sha256();
  if (EVP_DigestInit_ex(context_, md, nullptr) != 1) {
    EVP_MD_CTX_free(context_);
    digest_failed();
  }
}

Digest::~Digest() { EVP_MD_CTX_free(context_); }

void Digest::update(std::string_view bytes) { update(bytes.data(), bytes.size()); }

void Digest::update(const void* data, std::size_t size) {
  if (EVP_DigestUpdate(context_, data, size) != 1) digest_failed();
}

std::string Digest::finish() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_, digest, &length) != 1) digest_failed();
  return std::string(reinterpret_cast<const char*>(digest), length);
}

}  // namespace ferntide
