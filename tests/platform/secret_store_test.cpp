// Machine-scope data protection: sealed blobs open only under their own key,
// the key file is owner-only and made once, and plain text files still read.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>
#include <vector>

#include "platform/secret_store.hpp"
#include "support/temp_dir.hpp"

namespace lumivista::platform {
namespace {

namespace fs = std::filesystem;
using lumivista::test::read_file;
using lumivista::test::write_file;

// Gives the permission bits alone, without the file type. A failed stat is recorded but does not
// stop the test; the zeroed struct then gives mode 0, which fails the caller's comparison with
// 0600 too.
unsigned mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(SecretStore, SealsUnderAnOwnerOnlyMachineKeyMadeOnFirstUse) {
  lumivista::test::TempDir dir;
  // The LumiVista folder is not made here, so the first write has to make it along with the key.
  fs::path key = dir / "LumiVista" / "machine.key";
  fs::path file = dir / "secret.txt";
  ASSERT_TRUE(write_protected_file(file, "sk-live-1234567890", key)) << "write";
  EXPECT_EQ(mode_of(key), 0600u);
  EXPECT_EQ(fs::file_size(key), 32u);
  EXPECT_EQ(mode_of(file), 0600u);
  std::string stored = read_file(file);
  EXPECT_TRUE(is_protected_blob(stored));
  EXPECT_EQ(stored.find("sk-live"), std::string::npos);
  EXPECT_EQ(read_protected_file(file, key).value(), "sk-live-1234567890");

  // The key stays the same for later seals; each seal has its own nonce.
  std::string key_bytes = read_file(key);
  auto again = protect_data("sk-live-1234567890", key);
  ASSERT_TRUE(again);
  EXPECT_NE(*again, stored);
  EXPECT_EQ(read_file(key), key_bytes);
  EXPECT_EQ(unprotect_data(*again, key).value(), "sk-live-1234567890");
}

TEST(SecretStore, RefusesAlteredBlobsOtherKeysAndAMissingKey) {
  lumivista::test::TempDir dir;
  fs::path key = dir / "a.key", other = dir / "b.key";
  auto blob = protect_data("secret", key);
  ASSERT_TRUE(blob);
  // Sealing anything under b.key makes that file, so the refusal further down comes from a
  // different key and not from a missing one.
  ASSERT_TRUE(protect_data("x", other));

  std::string flipped = *blob;
  // One changed bit leaves the length as it was, so the blob can be refused for its content alone;
  // the cut to 20 bytes below covers the length.
  flipped[flipped.size() / 2] ^= 1;
  EXPECT_FALSE(unprotect_data(flipped, key));
  EXPECT_FALSE(unprotect_data(blob->substr(0, 20), key));
  EXPECT_FALSE(unprotect_data(*blob, other));
  auto missing = unprotect_data(*blob, dir / "none.key");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "머신 키 읽기 실패: " + (dir / "none.key").string());
  // A key file of the wrong size is not used, nor replaced.
  write_file(dir / "short.key", "short");
  EXPECT_FALSE(protect_data("secret", dir / "short.key"));
  EXPECT_EQ(read_file(dir / "short.key"), "short");
}

TEST(SecretStore, PlainTextFilesReadAsTheyAre) {
  lumivista::test::TempDir dir;
  write_file(dir / "plain.txt", "  key-in-clear\n");
  EXPECT_EQ(read_protected_file(dir / "plain.txt", dir / "unused.key").value(), "  key-in-clear\n");
  // Reading plain text must not make a key as a side effect.
  EXPECT_FALSE(fs::exists(dir / "unused.key"));
  EXPECT_FALSE(read_protected_file(dir / "absent.txt", dir / "unused.key"));
}

TEST(SecretStore, ConcurrentFirstUsesAgreeOnOneKey) {
  lumivista::test::TempDir dir;
  fs::path key = dir / "machine.key";
  std::vector<std::string> blobs(8);
  std::vector<std::thread> threads;
  // Each thread writes its own element, so the vector needs no lock. A thread that sealed under a
  // key which then lost the race would leave a blob that the key on disk cannot open, and the
  // check after the joins would show it.
  for (auto& b : blobs) threads.emplace_back([&] { b = protect_data("same", key).value_or(""); });
  for (auto& t : threads) t.join();
  for (const auto& b : blobs) EXPECT_EQ(unprotect_data(b, key).value_or("?"), "same");
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  // The one entry is machine.key itself; a temporary file left behind by a losing thread would
  // raise the count.
  EXPECT_EQ(entries, 1u);
}

}  // namespace
}  // namespace lumivista::platform
