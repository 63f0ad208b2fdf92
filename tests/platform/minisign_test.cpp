/*
 * Checks that minisign public keys and signatures are parsed and verified correctly, against fixed
 * text and against files signed on the spot. Text goes through a parser that yields a key or
 * signature struct or an error, and both structs then go with the file's bytes to the verifier.
 * The tests assert that each parse succeeded before dereferencing its result. Some change the file
 * or the parsed signature between the two steps, while the last stops at the parsers and feeds
 * them damaged text.
 */
#include "platform/desktop/minisign.hpp"

#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "support/minisign_signer.hpp"

namespace zentravo::platform {
namespace {

// Made once by the minisign tool itself with a throwaway key: our reading must agree with its writing
// for both algorithms, not only with our own test signer.
constexpr std::string_view kToolPublicKey =
    "untrusted comment: minisign public key 437E83213A6E9951\n"
    "RWRRmW46IYN+Q+DTnxAcccT2Ph9Vf5EwhAc0sgAYGLdDlqz2ZKw6r8od\n";
// The final newline belongs to the signed bytes, so both signatures below hold only for this exact
// text.
constexpr std::string_view kToolFile = "zentravo update package\n";
constexpr std::string_view kToolPrehashed =
    "untrusted comment: signature from minisign secret key\n"
    "RURRmW46IYN+Q6Xf7F8jdqpo9EvUm1K9JEe7U64Gucau3dNDlIZdpCHQE+VyqnAF1g9LuK/VJMYJ9xChqiuMyOLSqiUB7fU+BgU=\n"
    "trusted comment: timestamp:1700000000\tfile:pkg\tprehashed\n"
    "itG0ubOs2GbsFvGKD/AYqpPVaxXezSFTgGFxfmqZrYBxZ066LDoLHrM9UKrNVFNwMFj3vSVirVlRzUzqkUxZBA==\n";
constexpr std::string_view kToolLegacy =
    "untrusted comment: signature from minisign secret key\n"
    "RWRRmW46IYN+Qyx6ZAsUrFLM7B6SQfiU6kQQbXuVLX9YiI1ZZwbzG+gCh5dtUEuE6OXxJCFc+D7oQMoEgSzrltNC7l9boLk0Rg0=\n"
    "trusted comment: timestamp:1700000000\tfile:pkg\tlegacy\n"
    "X8s8AwxZLPQ6E4dhiPVULMRyP/ovYN516ca8jvhRGpA0G/Bha2HWOlxRB+EH0LVSSI8NucshUXOpKN0o9vGJAA==\n";

TEST(Minisign, SignaturesOfTheMinisignToolVerify) {
  auto key = parse_minisign_public_key(kToolPublicKey);
  ASSERT_TRUE(key) << key.error().text;
  // The id read from the key must print as the same hex digits the tool wrote into the comment
  // line above the key.
  EXPECT_EQ(minisign_key_id_text(key->key_id), "437E83213A6E9951");
  for (auto [name, text, prehashed] :
       {std::tuple{"prehashed", kToolPrehashed, true}, std::tuple{"legacy", kToolLegacy, false}}) {
    SCOPED_TRACE(name);
    auto signature = parse_minisign_signature(text);
    ASSERT_TRUE(signature) << signature.error().text;
    EXPECT_EQ(signature->prehashed, prehashed);
    // The parser strips the "trusted comment: " lead. The prefix stops at the last tab because the
    // word after it differs between the two signatures.
    EXPECT_TRUE(signature->trusted_comment.starts_with("timestamp:1700000000\tfile:pkg\t"));
    auto verified = verify_minisign(*key, *signature, kToolFile);
    EXPECT_TRUE(verified) << verified.error().text;
    // Only the file differs here, by one "!" before the newline, so the key id still matches and
    // the failure must come from the file's signature.
    auto changed = verify_minisign(*key, *signature, "zentravo update package!\n");
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().text, "the signature does not match the file");
  }
  // A legacy signature cannot be checked from a digest alone.
  auto legacy = parse_minisign_signature(kToolLegacy);
  ASSERT_TRUE(legacy);
  EXPECT_FALSE(verify_minisign_prehashed(*key, *legacy, {}));
}

// Each part of a signature is bound to the key: a changed comment, another key's id or a flipped bit
// is refused, and the text says which check failed.
TEST(Minisign, TamperedSignaturesAreRefused) {
  testing::MinisignTestKey signer;
  testing::MinisignTestKey other;
  const std::string file = "package bytes";
  auto key = parse_minisign_public_key(signer.public_key_file());
  ASSERT_TRUE(key) << key.error().text;

  struct Case {
    const char* name;
    std::function<void(MinisignSignature&)> tamper;
    // Compared as a prefix, because the key id message goes on to name both ids. Minisign's
    // comment signature covers the file signature as well as the comment, so the flipped signature
    // bit spoils both checks; expecting the file message fixes that the file is checked first.
    const char* error;  // null: verifies
  } cases[] = {
      {"untouched", [](MinisignSignature&) {}, nullptr},
      {"trusted comment changed", [](MinisignSignature& s) { s.trusted_comment += "x"; },
       "the trusted comment is not signed by the key"},
      {"signature bit flipped", [](MinisignSignature& s) { s.signature[5] ^= 1; },
       "the signature does not match the file"},
      {"comment signature bit flipped", [](MinisignSignature& s) { s.comment_signature[0] ^= 0x80; },
       "the trusted comment is not signed by the key"},
      {"another key id", [&](MinisignSignature& s) { s.key_id = other.key_id(); },
       "the signature was made with another key"},
      {"algorithm switched", [](MinisignSignature& s) { s.prehashed = !s.prehashed; },
       "the signature does not match the file"},
  };
  // Running both ways makes the switched algorithm case go from prehashed to legacy and back.
  for (bool prehashed : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (prehashed ? " (prehashed)" : " (legacy)"));
      // Signed and parsed anew for each case, since tamper edits the struct in place and one
      // case's damage must not reach the next.
      auto signature = parse_minisign_signature(signer.sign(file, prehashed));
      ASSERT_TRUE(signature) << signature.error().text;
      c.tamper(*signature);
      auto verified = verify_minisign(*key, *signature, file);
      if (c.error == nullptr) {
        EXPECT_TRUE(verified) << verified.error().text;
      } else {
        ASSERT_FALSE(verified);
        EXPECT_TRUE(verified.error().text.starts_with(c.error)) << verified.error().text;
      }
    }
  }
  // Another key's valid signature fails on the key id before any arithmetic.
  auto foreign = parse_minisign_signature(other.sign(file));
  ASSERT_TRUE(foreign);
  auto verified = verify_minisign(*key, *foreign, file);
  ASSERT_FALSE(verified);
  // The whole message is compared here, which fixes the order of the ids: the signature's own
  // first, then the expected one.
  EXPECT_EQ(verified.error().text, "the signature was made with another key (key id " +
                                       minisign_key_id_text(other.key_id()) + ", expected " +
                                       minisign_key_id_text(key->key_id) + ")");
}

TEST(Minisign, MalformedFilesAreRefused) {
  testing::MinisignTestKey signer;
  const std::string good = signer.sign("x");
  const std::string key_line = signer.public_key_file().substr(signer.public_key_file().find('\n') + 1);
  // Returns line n, counted from 0, without its newline. For n = 1 the loop runs once and start
  // lands just past the first newline. n must stay within 0 to 3: past the last newline find gives
  // npos, and adding 1 wraps start back to 0.
  auto line = [&](std::size_t n) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < n; ++i) start = good.find('\n', start) + 1;
    return good.substr(start, good.find('\n', start) - start);
  };
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // Each refused entry spoils one part and takes the rest from the good text. The unknown
  // algorithm entry swaps the first two decoded bytes for "EX" and keeps the length, so the
  // algorithm is what differs. "AAAA" is valid Base64 but decodes to just three bytes, which tests
  // the length and not the decoding.
  const Case signatures[] = {
      {"as written", good, true},
      {"with CRLF line ends", line(0) + "\r\n" + line(1) + "\r\n" + line(2) + "\r\n" + line(3) + "\r\n",
       true},
      {"three lines", line(0) + "\n" + line(1) + "\n" + line(2) + "\n", false},
      {"no trusted comment prefix", line(0) + "\n" + line(1) + "\ncomment: x\n" + line(3) + "\n", false},
      {"no untrusted comment prefix", "comment\n" + line(1) + "\n" + line(2) + "\n" + line(3) + "\n", false},
      {"signature not Base64", line(0) + "\n!!\n" + line(2) + "\n" + line(3) + "\n", false},
      {"unknown algorithm",
       line(0) + "\n" + encode_base64("EX" + decode_base64(line(1))->substr(2)) + "\n" + line(2) + "\n" +
           line(3),
       false},
      {"short comment signature", line(0) + "\n" + line(1) + "\n" + line(2) + "\nAAAA\n", false},
  };
  for (const auto& c : signatures) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(static_cast<bool>(parse_minisign_signature(c.text)), c.ok);
  }
  // The comment line is optional, but when present it needs its proper lead. The signature entry
  // has a valid lead and valid Base64, so it must be refused for what it decodes to.
  const Case keys[] = {
      {"the file", signer.public_key_file(), true},
      {"the bare key line", key_line, true},
      {"no comment prefix", "comment\n" + key_line, false},
      {"a signature line instead", line(0) + "\n" + line(1) + "\n", false},
      {"empty", "", false},
  };
  for (const auto& c : keys) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(static_cast<bool>(parse_minisign_public_key(c.text)), c.ok);
  }
}

}  // namespace
}  // namespace zentravo::platform
