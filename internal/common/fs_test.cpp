/*
 * Checks the file helpers in a temporary directory, setting the umask so that created modes are
 * predictable and comparing exact error texts.
 */
#include "internal/common/fs.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace common {
namespace {

using testsupport::ModeOf;
using testsupport::TempDir;

TEST(FsTest, WriteCreatesWithModeUnderUmaskAndOverwriteKeepsMode) {
  TempDir dir;
  testsupport::ScopedUmask mask(022);
  const std::string path = dir / "f";
  ASSERT_TRUE(WriteFileInPlace(path, "first, longer text", 0600));
  EXPECT_EQ(ModeOf(path), 0600);
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_TRUE(WriteFileInPlace(path, "second", 0600));
  // The 0640 set by chmod survives a rewrite that asks for 0600, since the mode applies only on
  // creation.
  EXPECT_EQ(ModeOf(path), 0640);
  EXPECT_EQ(testsupport::ReadAll(path), "second");

  testsupport::ScopedUmask strict(0077);
  // 0666 under umask 0077 leaves 0600.
  ASSERT_TRUE(WriteFileInPlace(dir / "g", "x", 0666));
  EXPECT_EQ(ModeOf(dir / "g"), 0600);
}

TEST(FsTest, MkdirAllMakesParentsAndAcceptsExisting) {
  TempDir dir;
  testsupport::ScopedUmask mask(022);
  const std::string deep = dir / "a/b/c";
  ASSERT_TRUE(MkdirAll(deep, 0700));
  EXPECT_EQ(ModeOf(dir / "a"), 0700);
  EXPECT_EQ(ModeOf(deep), 0700);
  EXPECT_TRUE(MkdirAll(deep, 0700));
  testsupport::WriteAll(dir / "file", "x");
  EXPECT_FALSE(MkdirAll(dir / "file", 0700));
  // A path below a file fails too: stat fails, and the recursion reaches "file", which exists but
  // is not a directory.
  EXPECT_FALSE(MkdirAll(dir / "file/sub", 0700));
}

TEST(FsTest, ReadReportsTheFailingOperation) {
  TempDir dir;
  auto missing = ReadFile(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + (dir / "none") + ": No such file or directory");
  // A directory opens read-only but fails at read, so the message names read.
  auto directory = ReadFile(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message(), "read " + dir.path() + ": Is a directory");
}

}  // namespace
}  // namespace common
