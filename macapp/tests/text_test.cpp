// Quoting, escaping, the random secret, atomic writes and running commands.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agent_manager.h"
#include "support.h"
#include "system_services.h"
#include "text.h"

using namespace macapp;
using testsupport::TempDir;

namespace {

TEST(NolvantaQuoting, ShellQuoteEnvLineAndXmlEscape) {
  struct Case {
    std::string name, input, quoted, escaped;
  };
  const Case cases[] = {
      {"empty", "", "''", ""},
      {"plain", "abc", "'abc'", "abc"},
      {"single quote", "a'b", "'a'\\''b'", "a&apos;b"},
      {"only quotes", "''", "''\\'''\\'''", "&apos;&apos;"},
      {"shell specials stay", "$HOME \\ \"x\" `y`\nz", "'$HOME \\ \"x\" `y`\nz'", "$HOME \\ &quot;x&quot; `y`\nz"},
      {"markup", "a&b<c>d", "'a&b<c>d'", "a&amp;b&lt;c&gt;d"},
      {"entity escaped again", "&amp;", "'&amp;'", "&amp;amp;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shellQuote(c.input), c.quoted);
    EXPECT_EQ(envLine("NAME", c.input), "NAME=" + c.quoted);
    EXPECT_EQ(xmlEscape(c.input), c.escaped);
  }
  // The one example given byte by byte: a, quote, b becomes eight characters.
  EXPECT_EQ(shellQuote("a'b").size(), 8u);
}

TEST(NolvantaQuoting, ShellReadsQuotedValuesBack) {
  // Whatever the value, the shell must receive it unchanged.
  TempDir dir;
  const std::string value = "it's a \"test\" with $dollar, `tick`, back\\slash and\nnewline";
  testsupport::writeFile(dir / "env", envLine("V", value) + "\n");
  std::string out = testsupport::capture("/bin/zsh -c 'set -a; source " + (dir / "env") + "; printf %s \"$V\"'");
  EXPECT_EQ(out, value);
}

class FixedRandom : public RandomSource {
 public:
  explicit FixedRandom(bool ok) : ok_(ok) {}
  bool fill(std::span<unsigned char> buffer) override {
    for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<unsigned char>(i * 17 + 10);
    return ok_;
  }

 private:
  bool ok_;
};

TEST(NolvantaRandomHex, FormatsEachByteAsTwoLowerCaseDigits) {
  FixedRandom fixed(true);
  EXPECT_EQ(randomHex(fixed, 4).value(), "0a1b2c3d");
  EXPECT_EQ(randomHex(fixed, 0).value(), "");

  SodiumRandom real;
  auto a = randomHex(real, 32), b = randomHex(real, 32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);

  FixedRandom failing(false);
  auto failed = randomHex(failing, 32);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), Errc::ProvisionFailed);
  EXPECT_EQ(failed.error().errorDescription(), "Failed to generate local secret");
}

TEST(NolvantaAtomicWrite, ReplacesTargetWithModeAndOverwritesStaleTemporary) {
  TempDir dir;
  const std::string target = dir / "config.env";
  testsupport::writeFile(target, "old content", 0644);
  testsupport::writeFile(target + ".tmp", "leftover from a crash", 0400);

  ASSERT_TRUE(atomicWrite("new\n", target, 0600));
  EXPECT_EQ(testsupport::readFile(target), "new\n");
  EXPECT_EQ(testsupport::fileMode(target), 0600u);
  EXPECT_FALSE(testsupport::exists(target + ".tmp"));

  ASSERT_TRUE(atomicWrite("", dir / "server.log", 0600));
  EXPECT_EQ(testsupport::readFile(dir / "server.log"), "");
  EXPECT_EQ(testsupport::fileMode(dir / "server.log"), 0600u);
}

TEST(NolvantaAtomicWrite, FailureLeavesTargetAsItWas) {
  TempDir dir;
  // A plain file where the folder should be: every step fails with ENOTDIR.
  testsupport::writeFile(dir / "notadir", "x");
  auto failed = atomicWrite("content", dir / "notadir/config.env", 0600);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), std::error_code(ENOTDIR, std::system_category()));
  EXPECT_NE(failed.error().errorDescription().find("notadir/config.env.tmp"), std::string::npos);

  // The target is a folder: the rename is refused, the folder is untouched.
  ::mkdir((dir / "busy").c_str(), 0700);
  testsupport::writeFile(dir / "busy/inside", "keep");
  auto refused = atomicWrite("content", dir / "busy", 0600);
  ASSERT_FALSE(refused);
  EXPECT_EQ(testsupport::readFile(dir / "busy/inside"), "keep");
}

TEST(NolvantaRunProcess, ExitStatusDecidesAndMessagesAreTrimmed) {
  PosixProcessRunner runner;
  struct Case {
    std::string name, script;
    bool ok;
    std::string text;  // stdout on success, the message on failure
  };
  const Case cases[] = {
      {"status 0 keeps stdout exactly, ignores stderr", "printf ' out \\n\\n'; echo warn >&2; exit 0", true, " out \n\n"},
      {"status 3 gives stderr without its line feed", "echo ignored; echo 'bad thing' >&2; exit 3", false, "bad thing"},
      {"status 1 with empty stderr gives trimmed stdout", "printf '  only stdout \\n'; exit 1", false, "only stdout"},
      {"blank stderr still wins", "echo stdout; printf '  \\n' >&2; exit 1", false, ""},
      {"invalid UTF-8 stderr counts as empty", "echo fallback; printf '\\377\\376' >&2; exit 2", false, "fallback"},
      {"invalid UTF-8 stdout is empty", "printf 'a\\377b'", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = runProcess(runner, "/bin/sh", {"-c", c.script});
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.text);
    } else {
      EXPECT_EQ(r.error().code(), Errc::ProcessFailed);
      EXPECT_EQ(r.error().errorDescription(), c.text);
    }
  }
}

TEST(NolvantaRunProcess, DrainsBothLargeStreamsWhileRunning) {
  // 4 MiB on each stream, interleaved: a runner that reads one stream to its
  // end before the other would deadlock on the full pipe.
  PosixProcessRunner runner;
  auto r = runner.run("/bin/sh", {"-c", "for i in 1 2 3 4; do head -c 1048576 /dev/zero | tr '\\0' e >&2; "
                                        "head -c 1048576 /dev/zero | tr '\\0' o; done"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exitStatus, 0);
  EXPECT_EQ(r->standardOutput.size(), 4u << 20);
  EXPECT_EQ(r->standardError.size(), 4u << 20);
}

TEST(NolvantaRunProcess, LaunchFailureIsThePlatformError) {
  PosixProcessRunner runner;
  TempDir dir;
  auto missing = runProcess(runner, dir / "no-such-tool", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), std::error_code(ENOENT, std::system_category()));

  testsupport::writeFile(dir / "not-executable", "#!/bin/sh\n", 0644);
  auto refused = runProcess(runner, dir / "not-executable", {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code().category(), std::system_category());
}

}  // namespace
