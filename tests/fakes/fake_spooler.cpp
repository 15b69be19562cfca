/*
 * Plays a print spooler in memory: open checks the name against the installed set and returns a
 * printer object that writes its calls, documents and bytes back into the FakeSpooler. That object
 * holds a plain reference, so the spooler must outlive the printers it opened. Steps are logged
 * before they can fail, so refused attempts show in the log too.
 */
#include "fakes/fake_spooler.hpp"

#include <fmt/format.h>

namespace lumivista::test {

namespace {

class FakePrinter : public SpoolerPrinter {
 public:
  explicit FakePrinter(FakeSpooler& s) : s_(s) {}
  ~FakePrinter() override { s_.calls.push_back("close"); }

  Status start_document(const SpoolerDocument& doc) override {
    s_.calls.push_back(fmt::format("start_document {}", doc.title));
    // Stored before the step can fail, so a refused document is listed as well, but it uses up no
    // job id.
    s_.documents.push_back(doc);
    if (auto st = step(FakeSpooler::Step::StartDocument); !st) return st;
    job_id_ = s_.next_job_id++;
    return ok();
  }
  Status start_page() override {
    s_.calls.push_back("start_page");
    return step(FakeSpooler::Step::StartPage);
  }
  Result<size_t> write(std::span<const uint8_t> bytes) override {
    s_.calls.push_back(fmt::format("write {}", bytes.size()));
    if (auto st = step(FakeSpooler::Step::Write); !st) return fail(st.error());
    // With short_write at 3, a write of 10 bytes is logged as "write 10", yet stores and reports
    // only the first 3.
    size_t taken = s_.short_write.value_or(bytes.size());
    s_.written.append(reinterpret_cast<const char*>(bytes.data()), taken);
    return taken;
  }
  Status end_page() override {
    s_.calls.push_back("end_page");
    return step(FakeSpooler::Step::EndPage);
  }
  Status end_document() override {
    s_.calls.push_back("end_document");
    return step(FakeSpooler::Step::EndDocument);
  }
  void cancel_document() override { s_.calls.push_back("cancel_document"); }
  int job_id() const override { return job_id_; }

 private:
  Status step(FakeSpooler::Step st) {
    if (s_.failing_step == st) return fail("fake spooler refused the step");
    return ok();
  }
  FakeSpooler& s_;
  int job_id_ = 0;
};

}  // namespace

Result<std::unique_ptr<SpoolerPrinter>> FakeSpooler::open(std::string_view name) {
  calls.push_back(fmt::format("open {}", name));
  if (!printers.contains(std::string(name))) return fail("The printer name is invalid.");
  return std::unique_ptr<SpoolerPrinter>(new FakePrinter(*this));
}

}  // namespace lumivista::test
