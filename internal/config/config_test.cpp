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
                        "QUILLSTAR_MONGO_DB", "QUILLSTAR_DEVICE_ID", "QUILLSTAR_LISTEN_ADDRESS"})
    ::unsetenv(v);
  ::setenv("QUILLSTAR_PORT", "", 1);  // empty counts as unset
  config::Config c = config::Load();
  EXPECT_EQ(c.Port, "8765");
  EXPECT_TRUE(c.RelayURL.starts_with("wss://"));
  EXPECT_EQ(c.AllowedPaths, std::vector<std::string>{"/home/tester"});
  EXPECT_EQ(c.MongoDBName, "quillstar");
  EXPECT_EQ(c.DeviceID, "");
  EXPECT_EQ(c.ListenAddress, "");  // every interface

  ::setenv("QUILLSTAR_ALLOWED_PATHS", " :, ", 1);  // set but empty after splitting
  ::setenv("QUILLSTAR_DEVICE_ID", " dev ", 1);     // taken as it stands
  ::setenv("QUILLSTAR_LISTEN_ADDRESS", " ::1 ", 1);
  c = config::Load();
  EXPECT_TRUE(c.AllowedPaths.empty());
  EXPECT_EQ(c.DeviceID, " dev ");
  EXPECT_EQ(c.ListenAddress, "::1");
  ::unsetenv("QUILLSTAR_ALLOWED_PATHS");
  ::unsetenv("QUILLSTAR_DEVICE_ID");
  ::unsetenv("QUILLSTAR_LISTEN_ADDRESS");
}

TEST(Config, StatePathAndShell) {
  ::setenv("HOME", "/home/tester/", 1);
  EXPECT_EQ(config::defaultStatePath("keypair.json"), "/home/tester/.quillstar/keypair.json");
  ::setenv("SHELL", "  /bin/bash ", 1);
  EXPECT_EQ(config::defaultShell(), "/bin/bash");
  ::setenv("SHELL", "", 1);
  EXPECT_EQ(config::defaultShell(), "/bin/zsh");
}

TEST(Config, ChildEnvironmentLeavesOutEverySecret) {
  for (std::string_view name : config::kSecretVariables) ::setenv(std::string(name).c_str(), "s3cret", 1);
  ::setenv("QUILLSTAR_JWT_SECRET_NOT", "kept", 1);  // only whole names count
  ::setenv("QUILLSTAR_MONGO_DB", "kept", 1);
  auto env = config::ChildEnvironment();
  for (const auto& e : env) EXPECT_EQ(e.find("s3cret"), std::string::npos) << e;
  for (const char* want : {"QUILLSTAR_JWT_SECRET_NOT=kept", "QUILLSTAR_MONGO_DB=kept", "HOME="}) {
    bool found = false;
    for (const auto& e : env) found = found || e.starts_with(want);
    EXPECT_TRUE(found) << want;
  }
  EXPECT_TRUE(config::IsSecretEntry("QUILLSTAR_JWT_SECRET="));
  EXPECT_FALSE(config::IsSecretEntry("QUILLSTAR_JWT_SECRETS=x"));
  for (std::string_view name : config::kSecretVariables) ::unsetenv(std::string(name).c_str());
  ::unsetenv("QUILLSTAR_JWT_SECRET_NOT");
}

}  // namespace
