// The push-print server's route for one job, /print/job/<id>/<action>: it
// names the server's address, not a queue folder. It lives with the queue
// because both programs that tell the server about a job reach it here (the
// fetcher's claim and reports, the printer service's reports).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumivista {

// server_url + "/print/job/" + job id + "/" + action, as plain text (a
// server_url ending in "/" gives "//"). The job id comes from outside and is
// encoded as one path segment, so it cannot change the path, start a query or
// climb with dot segments; an id that is "." or ".." gives none, since no
// encoding keeps an address parser from reading those as dot segments.
std::optional<std::string> job_address(std::string_view server_url, std::string_view job_id, std::string_view action);

// The body of the printer service's status report of a job: compact JSON,
// keys in byte order (deviceId, printer_id, reason, status), reason only when
// given. The fetcher sends the same "completed" for a job it finds printed.
std::string job_status_body(std::string_view device_id, std::string_view printer_id, std::string_view status,
                            const std::optional<std::string>& reason = std::nullopt);

}  // namespace lumivista
