// Requests to end the program (SIGTERM and SIGINT here), taken by a thread of
// their own instead of an asynchronous handler, so the program can end in
// order.
#pragma once

#include <functional>

namespace lumivista::platform {

// Call before any other thread starts: the requests are blocked in the
// calling thread and so in every thread started after it, and `on_request`
// runs once, on a detached thread, when the first one arrives.
void on_termination_request(std::function<void()> on_request);

}  // namespace lumivista::platform
