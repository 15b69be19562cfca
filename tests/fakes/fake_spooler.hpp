// A spooler that knows a fixed set of printers, records every call and can be
// told to fail one step or to take fewer bytes than it was given.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/spooler.hpp"

namespace lumivista::test {

class FakeSpooler : public Spooler {
 public:
  enum class Step { None, StartDocument, StartPage, Write, EndPage, EndDocument };

  std::set<std::string> printers;     // names that open, the installed printers
  Step failing_step = Step::None;     // this step reports failure
  std::optional<size_t> short_write;  // write reports this many bytes taken

  // "open NAME", "start_document DOC", "start_page", "write N", "end_page",
  // "end_document", "cancel_document", "close".
  std::vector<std::string> calls;
  std::string written;  // bytes of every write call
  std::vector<SpoolerDocument> documents;  // every started document
  int next_job_id = 1;                     // the id the next started document gets

  Result<std::unique_ptr<SpoolerPrinter>> open(std::string_view printer_name) override;
  Result<std::vector<std::string>> printer_names() override {
    return std::vector<std::string>{printers.begin(), printers.end()};
  }
};

}  // namespace lumivista::test
