// A network printer behind a raw queue of the tests' CUPS daemon: a job sent
// through the queue arrives byte for byte at `device`. The queue goes when
// this is dropped.
#pragma once

#include <gtest/gtest.h>

#include "fakes/capture_listener.hpp"
#include "fakes/cups_queue.hpp"

namespace lumivista::test {

struct CupsPrinter {
  CaptureListener device;
  CupsQueue queue{device.port()};

  // For ASSERT_TRUE: a daemon is there, the listener listens and the queue
  // was made; the failure says which is missing.
  ::testing::AssertionResult ready() const {
    if (!cups_server_set()) return ::testing::AssertionFailure() << kNoCupsMessage;
    if (!device.ok()) return ::testing::AssertionFailure() << "the AppSocket listener does not listen";
    if (!queue.ok()) return ::testing::AssertionFailure() << queue.error();
    return ::testing::AssertionSuccess();
  }
};

}  // namespace lumivista::test
