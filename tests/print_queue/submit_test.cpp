// The one writer of queue jobs: free ids, whole files in the right order,
// nothing overwritten; the record's three written forms; where a job is.
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "print_queue/submit.hpp"
#include "support/file_size_limit.hpp"
#include "support/temp_dir.hpp"

namespace lumivista::print_queue {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Drives submit_job(), job_state() and server_job_state() against a real temporary folder and
// checks what is on disk afterwards. The calls get only the pending folder; done and aborted are
// found as its siblings, so a table case lays out files in the three, makes the call and judges
// the answer. Where nothing may be lost or left over, tree() is taken before and after and
// compared. The text forms of QueueJob are tested on their own, with no folder.
QueueJob job_named(std::string id) {
  QueueJob job;
  job.job_id = std::move(id);
  job.density = 14;
  job.device_id = "kiosk";
  job.paper_type = "narrow";
  return job;
}

// Every file under `root` with its content; folders end in "/".
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = fs::relative(e.path(), root).string();
    // The link test comes first because is_directory() follows links. A dangling link would
    // otherwise fall through to read_file(), which has nothing to open; recording the target also
    // makes a redirected link show up as a changed entry.
    if (e.is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(e.path()).string();
    } else if (e.is_directory()) {
      out[rel + "/"] = "";
    } else {
      out[rel] = read_file(e.path());
    }
  }
  return out;
}

// Members are built in the order they are declared, so root must stay above pending, which is
// derived from it. The constructor creates only pending; done and aborted start out absent.
class SubmitTest : public ::testing::Test {
 protected:
  SubmitTest() { fs::create_directories(pending); }
  TempDir root{"lv-submit"};
  fs::path pending = root / "pending";
};

TEST_F(SubmitTest, ATakenIdGetsTheNextFreeSuffixAndNothingIsOverwritten) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // "x/" a folder, "x -> y" a link
    const char* used;
  };
  // A name is taken when a file of exactly this id is in one of the three folders, and suffixes
  // count from 2. With pending/j.json and done/j-2.json, both j and j-2 are taken, which leaves
  // j-3. In the last case j-2 is in use but j is free, so j is given; an image in aborted or a
  // .txt in done holds no id.
  const std::vector<Case> cases = {
      {"a free id", {}, "j"},
      {"its image", {"pending/j.img"}, "j-2"},
      {"its kiosk image", {"pending/j.png"}, "j-2"},
      {"its record", {"pending/j.json"}, "j-2"},
      {"its claim", {"pending/j.json.inflight_printer-1"}, "j-2"},
      {"its printed mark", {"pending/j.json.printed_printer-1"}, "j-2"},
      {"printed", {"done/j.json", "done/j.img"}, "j-2"},
      {"an image left in done", {"done/j.png"}, "j-2"},
      {"aborted", {"aborted/j.json"}, "j-2"},
      {"a folder in the record's place", {"pending/j.json/"}, "j-2"},
      {"a dangling link as its image", {"pending/j.img -> nowhere"}, "j-2"},
      {"the first suffix taken too", {"pending/j.json", "done/j-2.json"}, "j-3"},
      {"only names that are not this job's",
       {"pending/j-2.json", "pending/jx.json", "pending/j.json.tmp", "pending/.j.json.1-0.tmp",
        "pending/xj.json.inflight_p", "done/j.txt", "aborted/j.img"},
       "j"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* folder : {"pending", "done", "aborted"}) fs::remove_all(root / folder);
    fs::create_directories(pending);
    for (const auto& f : c.files) {
      // For "pending/j.img -> nowhere" the arrow is found at 13, so the link is made at the first
      // 13 characters and its target starts at 17, past the arrow's four. The target does not
      // exist, so a check that follows links would wrongly take the name for free.
      if (f.ends_with('/')) {
        fs::create_directories(root / f);
      } else if (auto arrow = f.find(" -> "); arrow != std::string::npos) {
        fs::create_directories((root / f.substr(0, arrow)).parent_path());
        fs::create_symlink(f.substr(arrow + 4), root / f.substr(0, arrow));
      } else {
        write_file(root / f, "old " + f);
      }
    }
    auto before = tree(root.path());

    auto r = submit_job(pending, job_named("j"), "new image");
    ASSERT_TRUE(r.has_value()) << r.error().error.full();
    EXPECT_EQ(r->job_id, c.used);
    EXPECT_EQ(r->image, pending / (std::string(c.used) + ".img"));
    EXPECT_EQ(r->record, pending / (std::string(c.used) + ".json"));
    auto job = read_queue_job(r->record);
    ASSERT_TRUE(job.has_value());
    EXPECT_EQ(job->job_id, c.used);
    EXPECT_EQ(job->image_path, r->image.string());

    // What was there is there as it was; the new job's two files are all that came.
    auto after = tree(root.path());
    // Indexing adds an empty entry for a file that has gone, which then differs from its "old ..."
    // text.
    for (const auto& [name, content] : before) EXPECT_EQ(after[name], content) << name;
    EXPECT_EQ(after.size(), before.size() + 2);
    EXPECT_EQ(after[fmt::format("pending/{}.img", c.used)], "new image");
  }
}

TEST_F(SubmitTest, AServersIdStaysInTheRecordWhenTheFilesTakeASuffix) {
  write_file(pending / "j.json", "old");
  // Only the record of j is taken, yet image and record both move to j-2, as the pair shares one
  // base name. The returned job_id is the one in the file names, so here it differs from the
  // job_id inside the record.
  auto r = submit_job(pending, job_named("j"), "image", JobForm{.record_keeps_id = true});
  ASSERT_TRUE(r.has_value()) << r.error().error.full();
  EXPECT_EQ(r->job_id, "j-2");
  EXPECT_EQ(r->record, pending / "j-2.json");
  auto job = read_queue_job(r->record);
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(job->job_id, "j");
  EXPECT_EQ(job->image_path, (pending / "j-2.img").string());
  EXPECT_EQ(read_file(pending / "j.json"), "old");
}

TEST_F(SubmitTest, TheImageIsLinkedInWholeBeforeTheRecordAndNoFinalNameIsWrittenTo) {
  // Non-blocking, so that the read loop below ends with an error once the queued events are used
  // up; a blocking read would hang there. The watch must be in place before the submit, since
  // inotify reports nothing earlier.
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(fd, 0);
  // A hard link into the folder is reported as IN_CREATE, a rename as IN_MOVED_TO. The searches
  // for IN_CREATE below therefore fail if a final name arrives by rename, which would replace a
  // file already there.
  ASSERT_GE(::inotify_add_watch(fd, pending.c_str(), IN_CREATE | IN_OPEN | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO),
            0);
  auto r = submit_job(pending, job_named("kiosk-ticket-7-1700000000"), std::string(100'000, 'i'));
  ASSERT_TRUE(r.has_value()) << r.error().error.full();

  std::vector<std::pair<uint32_t, std::string>> events;
  // Aligned for the struct because events are read in place. One read can return several events of
  // different lengths, each a fixed header plus len bytes of padded name, so the step to the next
  // must add both.
  alignas(inotify_event) char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
    for (char* p = buf; p < buf + n;) {
      auto* e = reinterpret_cast<inotify_event*>(p);
      if (e->len > 0) events.emplace_back(e->mask, e->name);
      p += sizeof(inotify_event) + e->len;
    }
  }
  ::close(fd);

  const std::string image = "kiosk-ticket-7-1700000000.img", record = "kiosk-ticket-7-1700000000.json";
  // Gives the first matching event. The list keeps the order in which the events were queued, so
  // comparing two positions compares times, but only once both are known not to be end().
  auto created = [&](const std::string& name) {
    return std::find_if(events.begin(), events.end(),
                        [&](const auto& e) { return e.second == name && (e.first & IN_CREATE); });
  };
  ASSERT_NE(created(image), events.end());
  ASSERT_NE(created(record), events.end());
  EXPECT_LT(created(image), created(record));
  // This relies on the events having been drained before the test itself opens the image with
  // read_file(), which would add an IN_OPEN under the final name.
  for (const auto& [mask, name] : events) {
    if (name == image || name == record) {
      EXPECT_EQ(mask & (IN_OPEN | IN_MODIFY | IN_CLOSE_WRITE), 0u) << name << " opened under its final name";
    } else if (mask & IN_MODIFY) {
      EXPECT_FALSE(name.ends_with(".json")) << name;  // no scan takes a temporary file for a job
    }
  }
  // The temporary files are gone; the image is the whole of what was given.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(pending)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{image, record}));
  EXPECT_EQ(read_file(r->image), std::string(100'000, 'i'));
}

TEST_F(SubmitTest, SubmitsOfOneIdInOneSecondEachGetAJobOfTheirOwn) {
  auto first = submit_job(pending, job_named("kiosk-ticket-7-1700000000"), "first");
  auto second = submit_job(pending, job_named("kiosk-ticket-7-1700000000"), "second");
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(first->job_id, "kiosk-ticket-7-1700000000");
  EXPECT_EQ(second->job_id, "kiosk-ticket-7-1700000000-2");
  EXPECT_EQ(read_file(first->image), "first");
  EXPECT_EQ(read_file(second->image), "second");

  // Writers racing for one id: every submit gets its own id and its own image.
  constexpr int kThreads = 4, kEach = 10;
  // One list a thread, sized before the threads start, so each appends to its own and needs no
  // lock. A failed submit is not reported in the thread; it shows after the join as a list shorter
  // than 10.
  std::vector<std::vector<std::pair<SubmittedJob, std::string>>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kEach; ++k) {
        std::string bytes = fmt::format("image {} {}", t, k);
        auto r = submit_job(pending, job_named("race"), bytes);
        if (r) got[t].emplace_back(std::move(*r), bytes);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> ids;
  for (const auto& list : got) {
    EXPECT_EQ(list.size(), size_t{kEach});
    for (const auto& [job, bytes] : list) {
      ids.insert(job.job_id);
      EXPECT_EQ(read_file(job.image), bytes) << job.job_id;
      auto record = read_queue_job(job.record);
      ASSERT_TRUE(record.has_value()) << job.job_id;
      EXPECT_EQ(record->job_id, job.job_id);
      EXPECT_EQ(record->image_path, job.image.string());
    }
  }
  // Four threads of 10 make 40 jobs: race, then race-2 to race-40. An id given out twice would
  // shrink the set.
  EXPECT_EQ(ids.size(), size_t{kThreads * kEach});
  EXPECT_TRUE(ids.contains("race") && ids.contains("race-40"));
}

TEST_F(SubmitTest, AFailedSubmitLeavesNothingInTheQueueAndSaysWhereItStopped) {
  using Step = SubmitError::Step;
  struct Case {
    const char* name;
    std::string id;
    fs::path folder;
    size_t file_limit;  // 0: none
    Step step;
  };
  // The byte 0xff cannot occur in UTF-8, so an image path in this folder cannot go into the JSON
  // record. The folder is made before the first tree(), so it does not count as left over.
  const fs::path odd = root / "\xff" / "pending";
  fs::create_directories(odd);
  // The limits pick the step that fails. The image is 11 bytes: a limit of 4 stops it, while 40
  // lets it through and stops the record, whose keys alone are longer. In that case the unchanged
  // tree shows that the image was taken back out.
  const std::vector<Case> cases = {
      {"an id that is not one file name", "../done/j", pending, 0, Step::Image},
      {"an empty id", "", pending, 0, Step::Image},
      {"no pending folder", "j", root / "missing", 0, Step::Image},
      {"the image cannot be written", "j", pending, 4, Step::Image},
      {"a folder path that is not text", "j", odd, 0, Step::Serialise},
      {"the record cannot be written", "j", pending, 40, Step::Record},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = tree(root.path());
    std::optional<test::FileSizeLimit> limit;
    if (c.file_limit) limit.emplace(c.file_limit);
    auto r = submit_job(c.folder, job_named(c.id), "image bytes");
    limit.reset();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().step, c.step);
    EXPECT_EQ(tree(root.path()), before);
  }
  // The system's own text, with nothing added: callers pass it on as it is.
  auto missing = submit_job(root / "missing", job_named("j"), "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().error.chain(), std::vector<std::string>{std::generic_category().message(ENOENT)});
  EXPECT_EQ(missing.error().error.sys_errno(), ENOENT);
}

TEST(QueueJobText, EachFormHasItsKeyOrderAndReadsBackTheSame) {
  QueueJob minimal;
  minimal.job_id = "k-1";
  minimal.image_path = "/q/pending/k-1.img";
  minimal.density = 14;
  QueueJob full;
  full.job_id = "푸시-1";
  full.image_path = "/q/p\"\\x.img";
  full.density = 12;
  full.copies = 2;
  full.server_url = "http://h/api";
  full.device_id = "dev";
  full.paper_type = "large";
  full.printer_tag = "t";
  // Set to false rather than left unset, as the two differ: false is written out, an unset value
  // has no key.
  full.borderless = false;
  full.paper_size = "4x6";
  struct Case {
    const QueueJob* job;
    QueueJob::Form form;
    const char* text;
  };
  // Pretty and Compact share one key order with the optional fields last; Sorted is alphabetical.
  // An unset optional field is left out, except that Sorted writes paper_type as null. Quotes and
  // backslashes are escaped, while the Korean id stays plain UTF-8.
  const Case cases[] = {
      {&minimal, QueueJob::Form::Compact,
       R"({"job_id":"k-1","image_path":"/q/pending/k-1.img","density":14,"copies":1,"server_url":"","device_id":""})"},
      {&minimal, QueueJob::Form::Sorted,
       R"({"copies":1,"density":14,"device_id":"","image_path":"/q/pending/k-1.img","job_id":"k-1","paper_type":null,"server_url":""})"},
      {&full, QueueJob::Form::Compact,
       R"({"job_id":"푸시-1","image_path":"/q/p\"\\x.img","density":12,"copies":2,"server_url":"http://h/api","device_id":"dev","paper_type":"large","printer_tag":"t","paper_size":"4x6","borderless":false})"},
      {&full, QueueJob::Form::Sorted,
       R"({"borderless":false,"copies":2,"density":12,"device_id":"dev","image_path":"/q/p\"\\x.img","job_id":"푸시-1","paper_size":"4x6","paper_type":"large","printer_tag":"t","server_url":"http://h/api"})"},
      {&full, QueueJob::Form::Pretty,
       "{\n  \"job_id\": \"푸시-1\",\n  \"image_path\": \"/q/p\\\"\\\\x.img\",\n  \"density\": 12,\n  \"copies\": 2,\n"
       "  \"server_url\": \"http://h/api\",\n  \"device_id\": \"dev\",\n  \"paper_type\": \"large\",\n"
       "  \"printer_tag\": \"t\",\n  \"paper_size\": \"4x6\",\n  \"borderless\": false\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto text = c.job->to_json(c.form);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, c.text);
    // A null paper_type and a missing one must both read back as unset, or the minimal job would
    // not equal itself in each form.
    auto back = QueueJob::from_json(*text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, *c.job);
  }
  QueueJob odd = minimal;
  odd.image_path = "/q/\xff.img";
  for (auto form : {QueueJob::Form::Pretty, QueueJob::Form::Compact, QueueJob::Form::Sorted}) {
    EXPECT_FALSE(odd.to_json(form).has_value());
  }
}

TEST_F(SubmitTest, TheQueueFoldersTellWhereAJobIs) {
  struct Case {
    std::vector<std::string> files;
    JobState state;
  };
  // Records outweigh images: one in done or aborted decides, even with the image still in pending.
  // The last case holds only files of j-2 and jx, which must not match j.
  const std::vector<Case> cases = {
      {{}, JobState::Unknown},
      {{"pending/j.img", "pending/j.json"}, JobState::Pending},
      {{"pending/j.png"}, JobState::Claimed},  // the record was taken
      {{"pending/j.json.inflight_p1"}, JobState::Claimed},
      {{"done/j.json", "pending/j.img"}, JobState::Done},  // filed, the image not yet moved
      {{"aborted/j.json", "pending/j.img"}, JobState::Aborted},
      {{"pending/j-2.json", "pending/j-2.img", "done/jx.json"}, JobState::Unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.files.size() << " files, state " << static_cast<int>(c.state));
    for (const char* folder : {"pending", "done", "aborted"}) fs::remove_all(root / folder);
    fs::create_directories(pending);
    for (const auto& f : c.files) write_file(root / f, "x");
    EXPECT_EQ(job_state(pending, "j"), c.state);
  }
  EXPECT_EQ(job_state(pending, "../pending/j"), JobState::Unknown);
}

// A server's id names one job of that server: whatever of it the queue holds
// decides whether it is queued at all, and when it is, its own id is used.
TEST_F(SubmitTest, AServersJobIsQueuedUnderItsOwnIdOnlyWhenNothingOfItWaitsOrPrinted) {
  using S = ServerJobState;
  struct Case {
    const char* name;
    std::vector<std::string> files;
    ServerJobState state;
    const char* record;  // the record the answer names
  };
  // With several traces of j the order of precedence matters: done or waiting wins over aborted,
  // and aborted over an image left in pending. A lone j.png is LoneImage here but Claimed to
  // job_state(), so the two answers are not interchangeable. A claimed job names no record; a
  // printed one names its mark.
  const std::vector<Case> cases = {
      {"nothing", {}, S::Absent, ""},
      {"other jobs only", {"pending/j-2.json", "pending/jx.img", "done/jx.json", "pending/.j.img.7-0.tmp"}, S::Absent, ""},
      {"an image cut off from its record", {"pending/j.img"}, S::LoneImage, ""},
      {"a kiosk image of that name", {"pending/j.png"}, S::LoneImage, ""},
      {"aborted, its image left behind", {"aborted/j.json", "pending/j.img"}, S::Aborted, "aborted/j.json"},
      {"waiting", {"pending/j.img", "pending/j.json"}, S::Waiting, "pending/j.json"},
      {"claimed", {"pending/j.img", "pending/j.json.inflight_p1"}, S::Claimed, ""},
      {"printed, its filing failed", {"pending/j.img", "pending/j.json.printed_p1"}, S::Printed,
       "pending/j.json.printed_p1"},
      {"done", {"done/j.json", "done/j.img"}, S::Done, "done/j.json"},
      {"done after an earlier abort", {"done/j.json", "aborted/j.json"}, S::Done, "done/j.json"},
      {"queued again after an abort", {"aborted/j.json", "pending/j.img", "pending/j.json"}, S::Waiting,
       "pending/j.json"},
  };
  // With the default form, an image or an aborted record under j is enough to give j-2. This form
  // lets j itself be used where should_queue() agrees.
  print_queue::JobForm server;
  server.record_keeps_id = true;
  server.server_id = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* folder : {"pending", "done", "aborted"}) fs::remove_all(root / folder);
    fs::create_directories(pending);
    for (const auto& f : c.files) write_file(root / f, "old " + f);

    auto found = server_job_state(pending, "j");
    EXPECT_EQ(found.state, c.state);
    EXPECT_EQ(found.record, *c.record ? root / c.record : fs::path());
    auto before = tree(root.path());
    auto r = submit_job(pending, job_named("j"), "new image", server);
    ASSERT_TRUE(r.has_value()) << r.error().error.full();
    if (should_queue(c.state)) {
      // A lone image gives way; everything else stays as it was.
      EXPECT_EQ(r->job_id, "j");
      EXPECT_EQ(read_file(pending / "j.img"), "new image");
      auto after = tree(root.path());
      for (const auto& [name, content] : before) {
        // The one old file whose content may change; its new content is checked above.
        if (name == "pending/j.img") continue;
        EXPECT_EQ(after[name], content) << name;
      }
    } else {
      // Should a writer race past the question, nothing is overwritten.
      EXPECT_EQ(r->job_id, "j-2");
    }
  }
  // pending/j.json is still there from the last case and this path would lead to it, yet an id
  // that is not a single file name matches nothing.
  EXPECT_EQ(server_job_state(pending, "../pending/j").state, S::Absent);
}

}  // namespace
}  // namespace lumivista::print_queue
