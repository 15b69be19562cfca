// The Winlogon file store: values kept across writes, owner-only rights, and
// the refusals that stand for missing administrator rights.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "platform/winlogon.hpp"
#include "support/temp_dir.hpp"

namespace lumivista::platform {
namespace {

namespace fs = std::filesystem;
using lumivista::test::read_file;
using lumivista::test::write_file;

TEST(Winlogon, SetsAValueKeepingTheOthersInAnOwnerOnlyFile) {
  lumivista::test::TempDir dir;
  // The "etc" folder does not exist yet, so the store's parent has to be made before anything can
  // be written.
  fs::path store = dir.path() / "etc" / "winlogon";
  {
    auto key = WinlogonKey::open_for_write(store);
    ASSERT_TRUE(key.has_value()) << key.error().full();
    ASSERT_TRUE(key->set_string("Userinit", "userinit.exe,").has_value());
    ASSERT_TRUE(key->set_string("Shell", "lumivista-launcher.exe").has_value());
    // Setting Shell again replaces its line where it stands: the file ends with two lines, not
    // three, and Userinit stays first.
    ASSERT_TRUE(key->set_string("Shell", "explorer.exe").has_value());
  }
  EXPECT_EQ(read_file(store), "Userinit=userinit.exe,\nShell=explorer.exe\n");
  struct stat st{};
  ASSERT_EQ(::stat(store.c_str(), &st), 0);
  // The mask drops the file-type bits that st_mode also carries; 0600 leaves read and write to the
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_winlogon_value("Shell", store).value(), "explorer.exe");
  // An unknown name and a missing store both read as success holding an empty optional, not as an
  // error.
  EXPECT_EQ(read_winlogon_value("Other", store).value(), std::nullopt);
  EXPECT_EQ(read_winlogon_value("Shell", dir.path() / "absent").value(), std::nullopt);
  // Nothing but the store itself is left in its folder.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(store.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(Winlogon, RefusesStoresItMayNotWrite) {
  lumivista::test::TempDir dir;
  write_file(dir.path() / "file", "x");
  // A folder that cannot be made (its parent is a file), and a link in place of the store.
  EXPECT_FALSE(WinlogonKey::open_for_write(dir.path() / "file" / "winlogon").has_value());
  fs::create_symlink(dir.path() / "file", dir.path() / "link");
  EXPECT_FALSE(WinlogonKey::open_for_write(dir.path() / "link").has_value());
  fs::create_directory(dir.path() / "folder");
  // A folder in the store's place is refused at opening, before a value is set.
  EXPECT_FALSE(WinlogonKey::open_for_write(dir.path() / "folder").has_value());
}

TEST(Winlogon, RefusesNamesAndValuesThatWouldBreakTheFile) {
  lumivista::test::TempDir dir;
  auto key = WinlogonKey::open_for_write(dir.path() / "winlogon");
  ASSERT_TRUE(key.has_value());
  // The first "=" ends the name: "a=b" set to "x" would be stored as "a=b=x", the same line as "a"
  // set to "b=x".
  EXPECT_FALSE(key->set_string("a=b", "x").has_value());
  EXPECT_FALSE(key->set_string("", "x").has_value());
  // Entries are one to a line, so this value would add a second entry, Evil=1.
  EXPECT_FALSE(key->set_string("Shell", "x\nEvil=1").has_value());
  // Neither opening the key nor a refused value creates the file.
  EXPECT_FALSE(fs::exists(dir.path() / "winlogon"));
}

TEST(Winlogon, TheVariableMovesTheStore) {
  {
    lumivista::test::ScopedEnv env(kWinlogonStoreVariable, "/tmp/lv-elsewhere/winlogon");
    EXPECT_EQ(winlogon_store_path(), fs::path("/tmp/lv-elsewhere/winlogon"));
  }
  // The default path shows only while the variable is unset, so a value inherited from the shell
  // must not reach this check.
  lumivista::test::ScopedEnv unset(kWinlogonStoreVariable, nullptr);
  EXPECT_EQ(winlogon_store_path(), fs::path(kDefaultWinlogonStore));
}

}  // namespace
}  // namespace lumivista::platform
