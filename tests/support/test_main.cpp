// Test main: every test process gets its own data folder and the environment
// the tests rely on (no colours, a power-command recorder, loopback only).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/temp_dir.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  static lumivista::test::TempDir root("lumivista-test");
  setenv("ProgramData", (root.path() / "ProgramData").c_str(), 1);
  setenv("NO_COLOR", "1", 1);
  setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  setenv("no_proxy", "127.0.0.1,localhost", 1);
  unsetenv("http_proxy");
  unsetenv("https_proxy");
  unsetenv("HTTPS_PROXY");
  unsetenv("LUMIVISTA_LOG");
  setenv("LUMIVISTA_POWER_COMMAND", (root.path() / "power-recorder").c_str(), 1);
  return RUN_ALL_TESTS();
}
