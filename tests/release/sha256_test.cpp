// Tests of file digests.
#include "release/sha256.h"

#include <gtest/gtest.h>

#include "support/env.h"
#include "support/release_server.h"

namespace kedo::release {
namespace {

TEST(FileSha256Test, KnownDigests) {
  testsupport::TempDir dir;
  // An empty file is no error: it has the digest of zero bytes.
  struct Case {
    const char* content;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    ASSERT_TRUE(dir.WriteFile("f", c.content));
    Result<std::string> got = FileSha256(dir.Join("f"));
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got.value(), c.digest);
  }
}

TEST(FileSha256Test, FileLargerThanOneReadChunk) {
  testsupport::TempDir dir;
  std::string content;
  // The decimal numbers from 0 to 49999 make 238890 bytes. The text keeps changing, so a chunk
  // that was skipped, repeated or read out of order would change the digest.
  for (int i = 0; i < 50000; ++i)
    content += std::to_string(i);
  ASSERT_TRUE(dir.WriteFile("f", content));
  Result<std::string> got = FileSha256(dir.Join("f"));
  ASSERT_TRUE(got.ok()) << got.error().message();
  // The expected value comes from the test support's own digest of the string in memory.
  EXPECT_EQ(got.value(), testsupport::Sha256Hex(content));
}

TEST(FileSha256Test, MissingFile) {
  // The error names the operation, the path and the system's reason in lower case, and no digest
  // is returned.
  Result<std::string> got = FileSha256("/nonexistent/kedo-archive");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "open /nonexistent/kedo-archive: no such file or directory");
}

}  // namespace
}  // namespace kedo::release
