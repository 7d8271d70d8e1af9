/*
 * Exercises the path helpers of util::files on real links, FIFOs and files in a temporary
 * directory: resolving links, copying and opening. Where it can, it sets the result beside what
 * the system itself does with the same path. Failures arrive in three forms: an error text from
 * resolve_links, an error code from copy_resolved, and -1 with errno from open_resolved.
 */
#include "util/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "temp_dir.hpp"
#include "util/os_error.hpp"

namespace {

namespace fs = std::filesystem;
using util::files::resolve_links;

TEST(ResolveLinks, FollowsEveryLinkAsTheSystemWould) {
  testsupport::TempDir tmp;
  // The temporary directory may itself lie behind a link; without canonical the expected paths
  // would then differ from the resolved ones.
  const fs::path root = fs::canonical(tmp.path());
  fs::create_directories(root / "a/b");
  fs::create_symlink("a/b", root / "ab");
  fs::create_symlink("../gone/x", root / "a/b/up");  // dangling, relative, with ".."
  fs::create_symlink(root / "ab/up", root / "chain");
  struct Case {
    fs::path path;
    fs::path resolved;
  };
  // chain leads to ab/up, ab is a/b, and up's "../gone/x" counts from a/b, which gives a/gone/x.
  // Folding the ".." against the path as spelled, root/ab, would give root/gone/x.
  const Case cases[] = {
      {root / "ab", root / "a/b"},
      {root / "ab/./new/../other", root / "a/b/other"},  // missing components taken as written
      {root / "chain", root / "a/gone/x"},
      {root / "chain/deeper", root / "a/gone/x/deeper"},
      {root / "a//b/", root / "a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_links(c.path), c.resolved) << c.path;
}

TEST(ResolveLinks, StopsAtTheSystemsLimit) {
  testsupport::TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  // link-0 -> link-1 -> ... -> link-N -> end: N + 1 links.
  auto chain = [&](int links) {
    // The count in the prefix keeps the two chains apart in one folder. With links = 2: c2-0 ->
    // c2-1 -> end, so exactly two links are followed.
    const std::string prefix = "c" + std::to_string(links) + "-";
    for (int i = 0; i < links; ++i)
      fs::create_symlink(i + 1 < links ? prefix + std::to_string(i + 1) : std::string("end"), root / (prefix + std::to_string(i)));
    return root / (prefix + "0");
  };
  EXPECT_EQ(resolve_links(chain(util::files::link_limit)), root / "end");
  const auto too_long = chain(util::files::link_limit + 1);
  EXPECT_EQ(resolve_links(too_long).error(), "cannot resolve " + too_long.string() + ": Too many levels of symbolic links (os error 40)");
  // The system agrees on both counts.
  fs::create_directories(root / "end");
  // The literal name ties this check to a link_limit of 40. The folder "end" is made only now, as
  // resolve_links must manage without it.
  EXPECT_TRUE(fs::is_directory(root / "c40-0"));
  EXPECT_EQ(::open(too_long.c_str(), O_RDONLY), -1);
  EXPECT_EQ(errno, ELOOP);
}

TEST(CopyResolved, RefusesToCopyAFileOntoItself) {
  testsupport::TempDir tmp;
  const fs::path file = tmp.path() / "f.txt";
  std::ofstream(file) << "keep";
  fs::create_symlink(file, tmp.path() / "same.txt");
  // The target is a link to the source, so opening it with truncation would empty the file before
  // it was read. The refusal has to come before that.
  EXPECT_EQ(util::files::copy_resolved(file, tmp.path() / "same.txt"), std::errc::file_exists);
  std::ifstream in(file);
  std::string text;
  in >> text;
  EXPECT_EQ(text, "keep");
}

}  // namespace

// A FIFO, a socket or a device at a path is refused at the open, which never waits for the
// other end; regular files and folders open as usual, blocking.
TEST(OpenResolved, RefusesWhatIsNoRegularFileOrFolderWithoutWaiting) {
  testsupport::TempDir tmp;
  const fs::path fifo = tmp.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A plain open of a FIFO for reading or writing alone waits for the other end, so a regression
  // here would hang the test instead of failing it.
  for (int flags : {O_RDONLY, O_WRONLY, O_WRONLY | O_CREAT | O_TRUNC, O_RDWR}) {
    // Cleared so that the value left by the previous round cannot satisfy the check.
    errno = 0;
    EXPECT_EQ(util::files::open_resolved(fifo, flags, 0644), -1) << flags;
    EXPECT_EQ(errno, util::files::not_regular) << flags;
  }
  EXPECT_EQ(util::os_error_text(util::files::not_regular), "not a regular file");
  EXPECT_EQ(util::files::open_resolved("/dev/null", O_RDONLY), -1);
  EXPECT_EQ(errno, util::files::not_regular);
  EXPECT_EQ(util::files::copy_resolved(fifo, tmp.path() / "copy").message(), "not a regular file");
  EXPECT_FALSE(fs::exists(tmp.path() / "copy"));

  const fs::path file = tmp.path() / "f.txt";
  std::ofstream(file) << "x";
  for (const fs::path& path : {file, tmp.path()}) {
    const int fd = util::files::open_resolved(path, O_RDONLY);
    ASSERT_GE(fd, 0) << path;
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << path;
    ::close(fd);
  }
  // Asked for, non-blocking stays.
  const int fd = util::files::open_resolved(file, O_RDONLY | O_NONBLOCK);
  // Must stop the test on failure: fcntl on -1 returns -1, whose bits include O_NONBLOCK, and the
  // next check would pass.
  ASSERT_GE(fd, 0);
  EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  ::close(fd);
}
