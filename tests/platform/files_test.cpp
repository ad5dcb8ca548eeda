#include "platform/files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace qrytide::platform {
namespace {

namespace fs = std::filesystem;
using qrytide::testing::fileMode;
using qrytide::testing::folderNames;
using qrytide::testing::readFile;
using qrytide::testing::TempDir;
using qrytide::testing::writeFile;

using Names = std::vector<std::string>;

// Links and files at the names an older writer used are neither followed nor
// reused: the target keeps its bytes and mode, the file gets the new bytes at
// the new file's mode, and nothing but what was there is left.
TEST(ReplaceFile, NeverWritesThroughALinkOrAStaleTemporary) {
  TempDir dir, outside;
  const std::string path = dir.file("c.json");
  const std::string target = outside.file("victim");
  writeFile(target, "victim's bytes");
  ::chmod(target.c_str(), 0644);
  fs::create_symlink(target, path + ".tmp");
  writeFile(path, "old");

  ASSERT_TRUE(replaceFile(path, "new secret", 0600));
  EXPECT_EQ(readFile(path), "new secret");
  EXPECT_EQ(fileMode(path), 0600);
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(readFile(target), "victim's bytes");
  EXPECT_EQ(fileMode(target), 0644);
  EXPECT_EQ(folderNames(dir.str()), (Names{"c.json", "c.json.tmp"}));

  // A new file gets the mode as the umask leaves it.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ASSERT_TRUE(replaceFile(dir.file("fresh"), "x", 0640));
  EXPECT_EQ(fileMode(dir.file("fresh")), static_cast<int>(0640 & ~mask));
}

TEST(ReplaceFile, AFailedStepLeavesThePathAndNoTemporary) {
  TempDir dir;
  // No folder: the temporary cannot be made.
  const std::string missing = dir.file("none/c.json");
  auto create = replaceFileSteps(missing, "x", 0600);
  ASSERT_FALSE(create);
  EXPECT_EQ(create.error().step, ReplaceStep::create);
  const std::string text = create.error().error.message();
  EXPECT_TRUE(text.starts_with("open " + missing + ".tmp-")) << text;
  EXPECT_TRUE(text.ends_with(": no such file or directory")) << text;

  // A folder in the file's place: the rename fails and the temporary goes.
  const std::string busy = dir.file("busy");
  fs::create_directory(busy);
  writeFile(busy + "/keep", "k");
  auto rename = replaceFileSteps(busy, "x", 0600);
  ASSERT_FALSE(rename);
  EXPECT_EQ(rename.error().step, ReplaceStep::rename);
  EXPECT_TRUE(rename.error().error.message().starts_with("rename " + busy + ".tmp-")) << rename.error().error.message();
  EXPECT_EQ(folderNames(dir.str()), (Names{"busy"}));
  EXPECT_EQ(readFile(busy + "/keep"), "k");
}

}  // namespace
}  // namespace qrytide::platform
