// Hex, base64url and digests against published test vectors (RFC 4648, FIPS 180).
#include "common/digest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace ferntide {
namespace {

TEST(Digest, LowerHexWritesTwoDigitsPerByte) {
  EXPECT_EQ(lower_hex(""), "");
  EXPECT_EQ(lower_hex(std::string("\x00\x0f\x10\x9a\xff", 5)), "000f109aff");
}

TEST(Digest, Base64urlUsesTheUrlAlphabetWithoutPadding) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf", 3), "-_-_"},
      {std::string("\xfb\xf0", 2), "-_A"},
      {std::string("\0", 1), "AA"},
      {std::string("\0\0", 2), "AAA"},
  };
  for (const auto& c : cases) EXPECT_EQ(base64url(c.in), c.out) << lower_hex(c.in);
}

TEST(Digest, Sha256AndSha1MatchTheStandardVectors) {
  EXPECT_EQ(lower_hex(sha256("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(lower_hex(sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  Digest sha1(Digest::Algorithm::sha1);
  sha1.update("a");
  sha1.update(std::string("bc"));
  EXPECT_EQ(lower_hex(sha1.finish()), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Digest, PiecesGiveTheDigestOfTheWhole) {
  std::string whole;
  for (int i = 0; i < 100000; ++i) whole += static_cast<char>(i * 7);
  Digest pieces;
  for (std::size_t at = 0; at < whole.size(); at += 4093) {
    pieces.update(whole.data() + at, std::min<std::size_t>(4093, whole.size() - at));
  }
  EXPECT_EQ(pieces.finish(), sha256(whole));
}

TEST(Digest, SecureRandomBytesHaveTheAskedLengthAndDiffer) {
  EXPECT_EQ(secure_random_bytes(0), "");
  const std::string a = secure_random_bytes(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, secure_random_bytes(32));
}

}  // namespace
}  // namespace ferntide
