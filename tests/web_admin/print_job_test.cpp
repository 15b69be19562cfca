// The print-job hand-off: the job record and image as the printer service
// reads them, ids within one second, and the ticket number's reading.
#include <gtest/gtest.h>

#include "config/data_dir.hpp"
#include "support/temp_dir.hpp"
#include "web_admin/print_job.hpp"

namespace lumivista::web_admin {
namespace {

namespace fs = std::filesystem;
using lumivista::test::read_file;

// Runs enqueue_print_job against a data folder under a temporary root and reads back the image and
// record it leaves in the pending folder; parse_ticket_number is checked separately on a table of
// texts. The order of the fixture's members matters, since root has to exist before program_data
// can point ProgramData into it. pending() asks data_dir() at each call.
class PrintJob : public ::testing::Test {
 protected:
  lumivista::test::TempDir root{"lv-printjob"};
  lumivista::test::ScopedEnv program_data{"ProgramData", (root / "pd").c_str()};
  FakeClock clock;
  fs::path pending() const { return data_dir() / "pending"; }
};

TEST_F(PrintJob, WritesTheImageAsItCameAndTheSevenKeyRecord) {
  // The length is passed because the bytes hold a NUL as the ninth of 16, where a plain C string
  // would end.
  const std::string image("\x89PNG\r\n\x1a\n\0\xff bytes", 16);
  auto id = enqueue_print_job("ticket-7", image, "narrow", clock);
  ASSERT_TRUE(id) << id.error().full();
  EXPECT_EQ(*id, "kiosk-ticket-7-1700000000");
  fs::path img = pending() / (*id + ".img");
  EXPECT_EQ(read_file(img), image);
  EXPECT_EQ(read_file(pending() / (*id + ".json")),
            fmt::format(R"({{"copies":1,"density":14,"device_id":"kiosk","image_path":"{}","job_id":"{}",)"
                        R"("paper_type":"narrow","server_url":""}})",
                        img.string(), *id));

  // The same tag in the same second is a second job, not an overwrite.
  auto again = enqueue_print_job("ticket-7", "other", std::nullopt, clock);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "kiosk-ticket-7-1700000000-2");
  EXPECT_EQ(read_file(img), image);
  EXPECT_NE(read_file(pending() / (*again + ".json")).find(R"("paper_type":null)"), std::string::npos);
}

TEST_F(PrintJob, FailsWithTheSystemsTextWhenPendingCannotBeMade) {
  fs::create_directories(data_dir());
  // A plain file in the folder's place makes the call fail whatever rights the test runs with.
  lumivista::test::write_file(pending(), "a file where the folder belongs");
  auto id = enqueue_print_job("ticket-1", "x", "narrow", clock);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().to_string(), id.error().root_cause());  // nothing added
  EXPECT_FALSE(id.error().to_string().empty());
}

TEST(TicketNumber, ReadsAnUnsignedDecimalOrGivesZero) {
  // One leading plus sign and leading zeros are accepted. 4294967295 is the largest uint32_t; one
  // more gives 0 and does not wrap.
  struct Case {
    const char* text;
    uint32_t n;
  } cases[] = {{"42", 42},  {"0042", 42}, {"+5", 5},  {"4294967295", 4294967295u}, {"4294967296", 0},
               {"-3", 0},   {" 7", 0},    {"7 ", 0},  {"", 0},                     {"+", 0},
               {"++5", 0},  {"0x10", 0},  {"1e3", 0}, {"12a", 0}};
  for (const auto& c : cases) EXPECT_EQ(parse_ticket_number(c.text), c.n) << c.text;
}

}  // namespace
}  // namespace lumivista::web_admin
