// The web administration's print-job hand-off: it never prints itself, it
// drops a job (the image as it came, and its record) into the print queue's
// `pending` folder for the printer service.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/error.hpp"

namespace lumivista::web_admin {

// Queues `image` as the job "kiosk-<tag>-<Unix seconds>" (a suffix when that
// id is taken) with the paper type, or none. Gives the job id, or the
// system's description of the file operation that failed.
Result<std::string> enqueue_print_job(std::string_view tag, std::string_view image,
                                      std::optional<std::string> paper_type, const Clock& clock = Clock::system());

// "ticket_num" of the ticket form: an unsigned 32-bit decimal number with at
// most one leading "+"; anything else is 0.
uint32_t parse_ticket_number(std::string_view text);

}  // namespace lumivista::web_admin
