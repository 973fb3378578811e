#include "config/config.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(Config, SplitAllowedPaths) {
  using V = std::vector<std::string>;
  EXPECT_EQ(config::splitAllowedPaths("/a:/b,,/c "), (V{"/a", "/b", "/c"}));
  EXPECT_EQ(config::splitAllowedPaths(" , : ,"), V{});
  EXPECT_EQ(config::splitAllowedPaths("/b:/a:/b"), (V{"/b", "/a", "/b"}));  // no de-duplication
}

TEST(Config, LoadDefaultsAndOverrides) {
  ::setenv("HOME", "/home/tester", 1);
  for (const char* v : {"QUILLSTAR_PORT", "QUILLSTAR_RELAY_URL", "QUILLSTAR_ALLOWED_PATHS",
                        "QUILLSTAR_MONGO_DB", "QUILLSTAR_DEVICE_ID"})
    ::unsetenv(v);
  ::setenv("QUILLSTAR_PORT", "", 1);  // empty counts as unset
  config::Config c = config::Load();
  EXPECT_EQ(c.Port, "8765");
  EXPECT_TRUE(c.RelayURL.starts_with("wss://"));
  EXPECT_EQ(c.AllowedPaths, std::vector<std::string>{"/home/tester"});
  EXPECT_EQ(c.MongoDBName, "quillstar");
  EXPECT_EQ(c.DeviceID, "");

  ::setenv("QUILLSTAR_ALLOWED_PATHS", " :, ", 1);  // set but empty after splitting
  ::setenv("QUILLSTAR_DEVICE_ID", " dev ", 1);     // taken as it stands
  c = config::Load();
  EXPECT_TRUE(c.AllowedPaths.empty());
  EXPECT_EQ(c.DeviceID, " dev ");
  ::unsetenv("QUILLSTAR_ALLOWED_PATHS");
  ::unsetenv("QUILLSTAR_DEVICE_ID");
}

TEST(Config, StatePathAndShell) {
  ::setenv("HOME", "/home/tester/", 1);
  EXPECT_EQ(config::defaultStatePath("keypair.json"), "/home/tester/.quillstar/keypair.json");
  ::setenv("SHELL", "  /bin/bash ", 1);
  EXPECT_EQ(config::defaultShell(), "/bin/bash");
  ::setenv("SHELL", "", 1);
  EXPECT_EQ(config::defaultShell(), "/bin/zsh");
}

}  // namespace
