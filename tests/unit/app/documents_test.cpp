/*
 * Checks the locking and unlocking of files in the document versions folder by running
 * set_file_readonly on real files in a temporary folder. The fixture builds an application handle
 * whose cache folder lies in that temporary folder; make_file puts a file with a known mode on
 * disk, set makes the call and mode_of reads back what the disk holds. Refusals are judged by
 * their error text, and for files made here mostly by the unchanged mode as well.
 */
#include "app/documents.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "temp_dir.hpp"
#include "util/files.hpp"

namespace {

namespace fs = std::filesystem;
using fs::perms;

constexpr const char* kOutside = "Path is outside the document versions folder";

class SetFileReadonly : public ::testing::Test {
 protected:
  SetFileReadonly()
      : handle_("rozi.kelmora.tavrinco.test", std::make_shared<runtime::RecordingSink>(),
                std::make_shared<runtime::TaskPool>(1), runtime::AppHandle::Folders{dir_ / "cache", dir_ / "data"}) {}

  fs::path versions() const { return dir_ / "cache" / "document_versions"; }

  fs::path make_file(const fs::path& path, perms mode = perms(0644)) {
    fs::create_directories(path.parent_path());
    { std::ofstream(path) << "version"; }
    // Set after the stream is closed and not left to it, because the mode a new file gets from a
    // stream depends on the umask of the process.
    fs::permissions(path, mode);
    return path;
  }

  static perms mode_of(const fs::path& path) { return fs::status(path).permissions(); }

  std::expected<void, std::string> set(const fs::path& path, bool readonly) {
    return app::documents::set_file_readonly(handle_, path.string(), readonly);
  }

  // Must stay ahead of handle_: members are built in the order of declaration, and the handle's
  // folders are computed from dir_.
  testsupport::TempDir dir_;
  runtime::AppHandle handle_;
};

TEST_F(SetFileReadonly, LocksAndUnlocksAFileAtAnyDepth) {
  for (const fs::path& rel : {fs::path("v.pdf"), fs::path("case/v.pdf"), fs::path("a/b/c/d/v.pdf")}) {
    auto file = make_file(versions() / rel);
    ASSERT_TRUE(set(file, true).has_value()) << rel;
    EXPECT_EQ(mode_of(file), perms(0444)) << rel;
    ASSERT_TRUE(set(file, false).has_value()) << rel;
    EXPECT_EQ(mode_of(file), perms(0644)) << rel;  // never 0666
  }
}

// Locking clears all three write bits (0755 without 0222 is 0555); unlocking adds 0200 alone (0444
// becomes 0644). The set-user-ID bit of 04755 survives both ways, so the new mode has to be
// derived from the old one.
TEST_F(SetFileReadonly, ModeArithmeticTouchesOnlyTheWriteBits) {
  struct Case {
    unsigned before;
    bool readonly;
    unsigned after;
  } cases[] = {
      {0644, true, 0444}, {0600, true, 0400}, {0755, true, 0555}, {0777, true, 0555}, {0444, true, 0444},
      // Unlocking gives the owner's write bit back, never the group's or others'.
      {0400, false, 0600}, {0555, false, 0755}, {0444, false, 0644}, {0644, false, 0644}, {0000, false, 0200},
      {04755, true, 04555}, {04555, false, 04755},
  };
  for (const auto& c : cases) {
    // Each round reuses m.pdf, which the round before may have left read-only. The write may then
    // fail unnoticed, but the owner can still change the mode, and only the mode counts here.
    auto file = make_file(versions() / "m.pdf", perms(c.before));
    ASSERT_TRUE(set(file, c.readonly).has_value());
    EXPECT_EQ(static_cast<unsigned>(mode_of(file)), c.after) << std::oct << c.before << " readonly=" << c.readonly;
  }
}

TEST_F(SetFileReadonly, OnlyTheCanonicalFormCounts) {
  auto file = make_file(versions() / "case" / "v.pdf");
  // Through parent-folder parts.
  EXPECT_TRUE(set(versions() / "case" / ".." / "case" / "." / "v.pdf", true).has_value());
  EXPECT_EQ(mode_of(file), perms(0444));
  // Through a symbolic link placed outside that points into the folder.
  fs::create_symlink(file, dir_ / "shortcut.pdf");
  EXPECT_TRUE(set(dir_ / "shortcut.pdf", false).has_value());
  EXPECT_EQ(mode_of(file), perms(0644));
  // A relative path is taken from the current directory.
  auto cwd = fs::current_path();
  // The current directory belongs to the whole process, so it is put back right after the call,
  // before the result is looked at.
  fs::current_path(versions());
  auto relative = set("case/v.pdf", true);
  fs::current_path(cwd);
  EXPECT_TRUE(relative.has_value());
  EXPECT_EQ(mode_of(file), perms(0444));
}

TEST_F(SetFileReadonly, RefusesWhatLiesOutside) {
  // Creates the versions folder; without it each call below would fail with the system's "No such
  // file" text instead of kOutside.
  make_file(versions() / "inside.pdf");
  auto secret = make_file(dir_ / "secret.pdf");
  auto sibling = make_file(dir_ / "cache" / "case_documents" / "d.pdf");
  // Shares the folder's name as a text prefix, so a comparison of plain strings would let it
  // through; whole path components have to be compared.
  auto lookalike = make_file(dir_ / "cache" / "document_versions2" / "d.pdf");
  fs::create_symlink(secret, versions() / "escape.pdf");

  for (const fs::path& path : {versions() / "escape.pdf", sibling, lookalike, versions() / ".." / "case_documents" / "d.pdf",
                               fs::path("/etc/hostname")}) {
    auto result = set(path, true);
    ASSERT_FALSE(result.has_value()) << path;
    EXPECT_EQ(result.error(), kOutside) << path;
  }
  EXPECT_EQ(mode_of(secret), perms(0644));
  EXPECT_EQ(mode_of(sibling), perms(0644));
  EXPECT_EQ(mode_of(lookalike), perms(0644));
}

TEST_F(SetFileReadonly, RefusesAPathWithANulByte) {
  // Cut at the NUL byte, the path would name a file inside the folder.
  auto file = make_file(versions() / "v.pdf");
  // The NUL is added as a counted string, since a literal holding it would be cut there when
  // appended.
  auto result = app::documents::set_file_readonly(handle_, file.string() + std::string(1, '\0') + "x", true);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), util::files::nul_refusal);
  EXPECT_EQ(mode_of(file), perms(0644));
}

TEST_F(SetFileReadonly, TheFolderItselfCanBeLocked) {
  fs::create_directories(versions());
  fs::permissions(versions(), perms(0755));
  ASSERT_TRUE(set(versions(), true).has_value());
  EXPECT_EQ(mode_of(versions()), perms(0555));
  ASSERT_TRUE(set(versions(), false).has_value());
  EXPECT_EQ(mode_of(versions()), perms(0755));
}

TEST_F(SetFileReadonly, ReportsTheOperatingSystemsText) {
  // Before the front-end has made the folder, every call fails on the folder.
  auto file = make_file(dir_ / "cache" / "case_documents" / "d.pdf");
  // The file lies outside, yet the answer is the system's text and not kOutside: the folder has to
  // be resolved before anything can be compared with it.
  auto missing_root = set(file, true);
  ASSERT_FALSE(missing_root.has_value());
  EXPECT_EQ(missing_root.error(), "No such file or directory (os error 2)");
  EXPECT_EQ(mode_of(file), perms(0644));

  fs::create_directories(versions());
  auto missing_file = set(versions() / "nope.pdf", true);
  ASSERT_FALSE(missing_file.has_value());
  EXPECT_EQ(missing_file.error(), "No such file or directory (os error 2)");
}

}  // namespace
