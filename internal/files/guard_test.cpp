#include <gtest/gtest.h>
#include <unistd.h>

#include <future>

#include "files/detail.h"
#include "files/files.h"
#include "files/testutil.h"

namespace files {
namespace {

using testutil::errText;
using testutil::TempDir;

TEST(Errors, TextsAreTheCodesThemselves) {
  struct Case {
    Errc e;
    std::string_view text;
  };
  for (const Case& c : {Case{Errc::PathDenied, "ERR_PATH_DENIED"},
                        Case{Errc::InvalidPath, "ERR_INVALID_PATH"},
                        Case{Errc::FileNotFound, "ERR_FILE_NOT_FOUND"},
                        Case{Errc::NotFile, "ERR_NOT_FILE"},
                        Case{Errc::NotDirectory, "ERR_NOT_DIRECTORY"},
                        Case{Errc::WriteFailed, "ERR_WRITE_FAILED"},
                        Case{Errc::FileTooLarge, "ERR_FILE_TOO_LARGE"},
                        Case{Errc::GitDiffFailed, "ERR_GIT_DIFF_FAILED"},
                        Case{Errc::DiffParseFailed, "ERR_DIFF_PARSE_FAILED"}}) {
    std::error_code ec = c.e;
    EXPECT_EQ(ec.message(), c.text);
  }
}

TEST(Guard, CleanAbsolutePath) {
  struct Case {
    std::string in, want;  // want: cleaned path or error text
  };
  for (const Case& c : {Case{"", "ERR_INVALID_PATH"},
                        Case{std::string("/a\0b", 4), "ERR_INVALID_PATH"},
                        Case{"rel/x", "ERR_PATH_DENIED"},
                        Case{"~/x", "ERR_PATH_DENIED"},
                        Case{"$HOME/x", "ERR_PATH_DENIED"},
                        Case{"/a//b/./c/", "/a/b/c"},
                        Case{"/a/../../b", "/b"},
                        Case{"/", "/"}}) {
    auto got = cleanAbsolutePath(c.in);
    EXPECT_EQ(got ? *got : got.error().message(), c.want) << c.in;
  }
}

TEST(Guard, IsWithinRoot) {
  struct Case {
    std::string root, path;
    bool want;
  };
  for (const Case& c : {Case{"/r", "/r", true}, Case{"/r/", "/r/x/y", true},
                        Case{"/r", "/rx", false}, Case{"/r", "/r/..x", true},
                        Case{"/r", "/r/../x", false}, Case{"/r/a", "/r", false},
                        Case{"/", "/anything", true}, Case{"/r", "r/x", false}}) {
    EXPECT_EQ(isWithinRoot(c.root, c.path), c.want) << c.root << " " << c.path;
  }
}

TEST(Guard, SanitizeByErrorNumber) {
  auto sys = [](int e) { return std::error_code(e, std::system_category()); };
  struct Case {
    std::error_code in;
    Errc want;
  };
  for (const Case& c : {Case{sys(ENOENT), Errc::FileNotFound},
                        Case{std::make_error_code(std::errc::no_such_file_or_directory),
                             Errc::FileNotFound},
                        Case{sys(EACCES), Errc::PathDenied}, Case{sys(EPERM), Errc::PathDenied},
                        Case{sys(ENOTDIR), Errc::NotDirectory}, Case{sys(EINVAL), Errc::InvalidPath},
                        Case{sys(ELOOP), Errc::InvalidPath},
                        Case{sys(ENAMETOOLONG), Errc::InvalidPath},
                        Case{make_error_code(Errc::NotFile), Errc::NotFile},
                        Case{std::make_error_code(std::future_errc::no_state), Errc::PathDenied}}) {
    EXPECT_EQ(sanitizePathError(c.in), c.want) << c.in.message();
  }
}

TEST(Guard, NormalizeRoot) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_FALSE(normalizeRoot("").second);
  EXPECT_FALSE(normalizeRoot(std::string("/a\0", 3)).second);
  EXPECT_EQ(normalizeRoot("/a/./b/").first, "/a/b");
  EXPECT_EQ(normalizeRoot("x/../y").first, std::string(cwd) + "/y");
}

// A tree with one allowed root, a second allowed root, and a directory
// outside both, connected by links.
class GuardTree : public ::testing::Test {
 protected:
  void SetUp() override {
    testutil::put(t / "root/sub/file", "in");
    testutil::put(t / "other/o.txt", "other");
    testutil::put(t / "outside/secret", "secret");
    testutil::link(t / "outside", t / "root/out");
    testutil::link(t / "outside/secret", t / "root/secretlink");
    testutil::link(t / "other", t / "root/toother");
    testutil::link("../../outside", t / "root/sub/up");  // relative link climbing out
    testutil::link(t / "root", t / "rootlink");
    m = NewManager({t / "root", t / "other"});
  }
  TempDir t;
  Manager m;
};

TEST_F(GuardTree, ResolveExisting) {
  struct Case {
    std::string name, path, want;  // want: resolved path or error text
  };
  for (const Case& c : {
           Case{"relative", "root/sub", "ERR_PATH_DENIED"},
           Case{"empty", "", "ERR_INVALID_PATH"},
           Case{"nul byte", t / std::string("root/sub\0/file", 14), "ERR_INVALID_PATH"},
           Case{"dotdot out", t / "root/../outside/secret", "ERR_PATH_DENIED"},
           Case{"dotdot out and back in", t / "root/../root/sub/file", t / "root/sub/file"},
           Case{"link out", t / "root/secretlink", "ERR_PATH_DENIED"},
           Case{"link in a middle element", t / "root/out/secret", "ERR_PATH_DENIED"},
           Case{"relative link out", t / "root/sub/up/secret", "ERR_PATH_DENIED"},
           Case{"link into another root", t / "root/toother/o.txt", t / "other/o.txt"},
           Case{"root itself", t / "root", t / "root"},
           Case{"root through an unlisted link", t / "rootlink/sub", "ERR_PATH_DENIED"},
           Case{"missing", t / "root/nope", "ERR_FILE_NOT_FOUND"},
           Case{"file as directory", t / "root/sub/file/x", "ERR_NOT_DIRECTORY"},
       }) {
    auto got = m.resolveExisting(c.path);
    EXPECT_EQ(got ? got->resolved : got.error().message(), c.want) << c.name;
  }
  auto both = m.resolveExisting(t / "root/toother/./o.txt");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->cleaned, t / "root/toother/o.txt");
}

// What keeps a link swapped in after resolving from redirecting an
// operation: resolved paths are opened without following any link.
TEST_F(GuardTree, ResolvedPathsAreOpenedWithoutFollowingLinks) {
  struct Case {
    std::string name, path;
    int flags;
    bool ok;
  };
  for (const Case& c : {Case{"plain file", t / "root/sub/file", O_RDONLY, true},
                        Case{"plain directory", t / "root/sub", detail::kSearchDir, true},
                        Case{"the root directory", "/", O_RDONLY | O_DIRECTORY, true},
                        Case{"link as last element", t / "root/secretlink", O_RDONLY, false},
                        Case{"link as middle element", t / "root/out/secret", O_RDONLY, false},
                        Case{"link to a directory", t / "root/out", detail::kSearchDir, false}}) {
    auto fd = detail::openNoFollow(c.path, c.flags);
    EXPECT_EQ(fd.has_value(), c.ok) << c.name;
  }
}

TEST_F(GuardTree, RootThroughALinkIsAllowedUnderBothSpellings) {
  Manager viaLink = NewManager({"", t / "rootlink", std::string("/x\0", 3), t / "rootlink/",
                                t / "missing"});
  EXPECT_EQ(viaLink.allowedRoots(),
            (std::vector<std::string>{t / "rootlink", t / "root", t / "missing"}));
  for (const auto& p : {t / "rootlink/sub/file", t / "root/sub/file"}) {
    auto got = viaLink.resolveExisting(p);
    ASSERT_TRUE(got) << p << " " << errText(got.error());
    EXPECT_EQ(got->resolved, t / "root/sub/file");
  }
  EXPECT_FALSE(viaLink.isAllowed(t / "other"));
  EXPECT_FALSE(Manager().isAllowed("/"));  // no roots: nothing
}

}  // namespace
}  // namespace files
