/*
 * Checks the printer profile store against real files in temporary folders: profiles are loaded
 * from JSON, edited in memory by id, then written back by an explicit save. The later tests cover
 * the passes that fill in defaults, which change the in-memory list and return true when they
 * altered something, so a second run over the same data returns false. Log lines are compared
 * through a capture that has to exist before the call it observes. Expected texts, sizes and paper
 * type lists are spelled out exactly, so changing a default or a message means changing it here
 * too.
 */
#include <gtest/gtest.h>

#include "common/log.hpp"
#include "printer/setup.hpp"
#include "printer/store.hpp"
#include "support/temp_dir.hpp"

namespace lumivista {
namespace {

// The 9600 baud here differs on purpose from the 19200 in with_port, so a test can tell which of
// the two a resulting connection came from. The builtin flag is set afterwards because create
// takes no argument for it.
PrinterProfile serial_profile(std::string id, PrinterModel model, std::string port, bool builtin = false) {
  auto p = PrinterProfile::create(std::move(id), "n", model,
                                  Connection{Connection::Serial{std::move(port), 9600, 8, Parity::None, 1, FlowControl::None}});
  p.builtin = builtin;
  return p;
}

Config with_port(std::string port) {
  Config c;
  c.bixolon.com_port = std::move(port);
  c.bixolon.baud_rate = 19200;
  return c;
}

// A missing file counts as an empty store, not as an error, and loading does not create it. The
// first save makes both missing parent folders.
TEST(PrinterStore, MissingFileIsEmptyAndFirstSaveCreatesFolders) {
  test::TempDir dir("store");
  auto path = dir / "a" / "b" / "printers.json";
  auto store = PrinterStore::load(path);
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->data.printers.empty());
  EXPECT_FALSE(std::filesystem::exists(path));
  log::Capture cap;
  ASSERT_TRUE(store->save());
  // The comparison is byte for byte: two-space indentation and no newline at the end.
  EXPECT_EQ(test::read_file(path), "{\n  \"printers\": []\n}");
  EXPECT_TRUE(cap.contains("프린터 설정 저장: " + path.string()));
  // One entry in the folder means the save left no temporary file beside the result.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1);
}

TEST(PrinterStore, LoadFailuresNameThePath) {
  test::TempDir dir("store");
  auto path = dir / "printers.json";
  test::write_file(path, "\xEF\xBB\xBF{}");
  auto r = PrinterStore::load(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "프린터 설정 파싱 실패: " + path.string());
  EXPECT_EQ(r.error().root_cause(), "expected value at line 1 column 1");
  std::filesystem::remove(path);
  // A folder at the path exists but cannot be read as a file, so this reaches the read error and
  // not the empty store that a missing file gives.
  std::filesystem::create_directory(path);
  EXPECT_EQ(PrinterStore::load(path).error().to_string(), "프린터 설정 읽기 실패: " + path.string());
}

TEST(PrinterStore, FailedReplaceKeepsTheOldFile) {
  test::TempDir dir("store");
  auto path = dir / "printers.json";
  std::filesystem::create_directories(path / "x");  // a folder in the file's place: the rename fails
  PrinterStore store{path, {}};
  auto r = store.save();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "파일 교체 실패: " + path.string());
  // The iterator does not descend, so the one entry is the folder printers.json itself; the failed
  // save has cleared away anything it wrote next to it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(PrinterStore, UpsertFindRemoveKeepOrder) {
  PrinterStore store;
  store.upsert(serial_profile("a", PrinterModel::GenericEscPos, "COM1"));
  store.upsert(serial_profile("b", PrinterModel::GenericEscPos, "COM2"));
  // Same id, different model and port: upsert replaces the whole profile at its old position, so
  // "a" stays at index 0 and the size stays 2.
  auto changed = serial_profile("a", PrinterModel::BixolonSrp350III, "COM9");
  store.upsert(changed);
  ASSERT_EQ(store.data.printers.size(), 2u);
  EXPECT_EQ(store.data.printers[0], changed);
  EXPECT_EQ(store.find("b")->id, "b");
  EXPECT_EQ(store.find("B"), nullptr);
  // Pushing straight into the vector gets round upsert, which would have replaced the entry, and
  // plants a second "b". Remove must drop both, taking the list from three profiles to one.
  store.data.printers.push_back(serial_profile("b", PrinterModel::GenericEscPos, "COM3"));
  EXPECT_FALSE(store.remove("zz"));
  EXPECT_TRUE(store.remove("b"));
  ASSERT_EQ(store.data.printers.size(), 1u);
}

TEST(PrinterStore, EnsureBuiltinProfiles) {
  {  // Any built-in profile, even disabled on another port, is enough.
    PrinterStore store;
    auto p = serial_profile("x", PrinterModel::GenericEscPos, "COM7", true);
    p.enabled = false;
    store.upsert(p);
    EXPECT_FALSE(store.ensure_builtin_profiles(with_port("COM3")));
  }
  // An empty port and one of spaces alone both mean that no built-in printer is configured, so
  // nothing is created.
  for (const char* blank : {"", "  "}) {
    PrinterStore store;
    EXPECT_FALSE(store.ensure_builtin_profiles(with_port(blank)));
    EXPECT_TRUE(store.data.printers.empty());
  }
  {  // Promotion ignores ASCII case but not length.
    PrinterStore store;
    // This profile has the right port but another model and comes first in the list, so matching
    // on the port alone would promote the wrong one.
    store.upsert(serial_profile("other", PrinterModel::GenericEscPos, "COM3"));
    store.upsert(serial_profile("srp", PrinterModel::BixolonSrp350III, "com3"));
    log::Capture cap;
    EXPECT_TRUE(store.ensure_builtin_profiles(with_port("COM3")));
    EXPECT_TRUE(store.find("srp")->builtin);
    EXPECT_FALSE(store.find("other")->builtin);
    EXPECT_TRUE(cap.contains("기존 프로파일을 builtin 으로 승격: srp"));
  }
  {
    PrinterStore store;
    store.upsert(serial_profile("srp", PrinterModel::BixolonSrp350III, "COM3"));
    log::Capture cap;
    // The leading space makes " COM3" five characters against four, so "srp" does not match and a
    // new profile is appended after it. The new profile keeps the port with its space and takes
    // the configured 19200 baud, but starts disabled.
    EXPECT_TRUE(store.ensure_builtin_profiles(with_port(" COM3")));
    ASSERT_EQ(store.data.printers.size(), 2u);
    const auto& b = store.data.printers[1];
    EXPECT_EQ(b.id, "builtin-bixolon-srp350iii");
    EXPECT_EQ(b.name, "빅솔론 감열지 (내장)");
    EXPECT_FALSE(b.enabled);
    EXPECT_TRUE(b.builtin);
    EXPECT_EQ(b.print_width, 520u);
    EXPECT_EQ(*b.connection.get<Connection::Serial>(),
              (Connection::Serial{" COM3", 19200, 8, Parity::None, 1, FlowControl::None}));
    EXPECT_TRUE(cap.contains("builtin 프로파일 신규 생성: builtin-bixolon-srp350iii"));
  }
}

TEST(PrinterStore, DefaultProfileAndCreateSizes) {
  auto d = PrinterProfile::default_profile(with_port("COM4").bixolon);
  EXPECT_EQ(d.id, "printer-default");
  EXPECT_EQ(d.name, "기본 프린터");
  EXPECT_EQ(d.model, PrinterModel::BixolonSrp350III);
  EXPECT_EQ(d.print_width, 520u);
  EXPECT_TRUE(d.enabled);
  // Without a usable port the default falls back to the generic model, and the width follows the
  // model: 576 instead of 520.
  auto blank = PrinterProfile::default_profile(with_port(" ").bixolon);
  EXPECT_EQ(blank.model, PrinterModel::GenericEscPos);
  EXPECT_EQ(blank.print_width, 576u);
  // The default profile is the one a later builtin pass promotes.
  PrinterStore store{"", {{d}}};
  EXPECT_TRUE(store.ensure_builtin_profiles(with_port("COM4")));
  EXPECT_TRUE(store.data.printers[0].builtin);
  struct Size {
    PrinterModel model;
    uint32_t w, h;
  } sizes[] = {{PrinterModel::BixolonSlpDx423, 1200, 1800}, {PrinterModel::ZebraZd230, 800, 1200},
               {PrinterModel::WindowsGeneric, 0, 0},       {PrinterModel::DnpDs620, 1200, 1800}};
  for (const auto& s : sizes) {
    auto p = PrinterProfile::create("i", "n", s.model, Connection{Connection::WinSystem{"p"}});
    EXPECT_EQ(p.print_width, s.w);
    EXPECT_EQ(p.print_height, s.h);
    // The list is left unset, not empty. The paper type pass relies on that difference, since it
    // fills in unset lists only.
    EXPECT_FALSE(p.accepted_paper_types);
  }
}

}  // namespace
}  // namespace lumivista

namespace lumivista {
namespace {

// In this mode the receipt models take every listed type, with "narrow" last, while the Zebra
// keeps only "large". The vectors compare in order, so a reordered list fails too.
TEST(PrinterStore, NarrowFirstGivesReceiptPrintersTheTickets) {
  using Types = std::optional<std::vector<std::string>>;
  auto types = [](PrinterModel m) { return std::get<Types>(paper_types_for_mode(PrintMode::NarrowFirst, m, Types{})); };
  for (auto m : {PrinterModel::BixolonSppR200, PrinterModel::BixolonSrp350III, PrinterModel::GenericEscPos}) {
    EXPECT_EQ(types(m), (Types{{"small", "default", "instax", "a4", "narrow"}}));
  }
  EXPECT_EQ(types(PrinterModel::ZebraZd230), (Types{{"large"}}));
}

TEST(PrinterStore, DefaultPaperTypesAndHeights) {
  PrinterStore store;
  auto label = PrinterProfile::create("label", "l", PrinterModel::BixolonSlpDx423, Connection{Connection::WinSpooler{"x"}});
  // Create has already filled in a height for this model, so it is set back to 0, the value the
  // height pass treats as missing.
  label.print_height = 0;
  auto photo = PrinterProfile::create("photo", "p", PrinterModel::DnpDs620, Connection{Connection::WinSystem{"x"}});
  photo.print_height = 0;
  auto zebra = PrinterProfile::create("zebra", "z", PrinterModel::ZebraZd230, Connection{Connection::WinSpooler{"x"}});
  zebra.print_height = 0;
  auto empty = PrinterProfile::create("empty", "e", PrinterModel::GenericEscPos, Connection{Connection::WinSystem{"x"}});
  // An empty list is a deliberate choice of no paper types, so the pass must leave it alone.
  empty.accepted_paper_types = std::vector<std::string>{};
  auto receipt = PrinterProfile::create("srp", "s", PrinterModel::BixolonSrp350III, Connection{Connection::WinSystem{"x"}});
  for (auto& p : {label, photo, zebra, empty, receipt}) store.upsert(p);
  log::Capture cap;
  EXPECT_TRUE(store.apply_default_paper_types());
  EXPECT_EQ(store.find("label")->accepted_paper_types, std::vector<std::string>{"large"});
  EXPECT_EQ(store.find("photo")->accepted_paper_types, std::vector<std::string>{"ds620"});
  EXPECT_EQ(store.find("empty")->accepted_paper_types, std::vector<std::string>{});
  // Receipt printers also take the kiosk's numbered tickets; the wide ones do not.
  EXPECT_TRUE(cap.contains(R"([srp] accepted_paper_types 기본값 적용: ["small", "default", "instax", "a4", "narrow"])"));
  EXPECT_EQ(store.find("zebra")->accepted_paper_types, (std::vector<std::string>{"small", "default", "instax", "a4"}));
  EXPECT_FALSE(store.apply_default_paper_types());
  EXPECT_TRUE(store.apply_default_print_heights());
  EXPECT_EQ(store.find("zebra")->print_height, 1200u);
  EXPECT_EQ(store.find("label")->print_height, 1800u);
  // This model has no default height, so its 0 stays. The second height pass below still returns
  // false because it reports changes, not remaining zeros.
  EXPECT_EQ(store.find("srp")->print_height, 0u);
  EXPECT_TRUE(cap.contains("[zebra] print_height 기본값 적용: 1200"));
  EXPECT_FALSE(store.apply_default_print_heights());
  EXPECT_EQ(format_paper_types(std::nullopt), "None");
  EXPECT_EQ(format_paper_types(std::optional<std::vector<std::string>>{{"a"}}), R"(Some(["a"]))");
}

}  // namespace
}  // namespace lumivista
