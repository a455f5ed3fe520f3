// The stop of a call: what its check throws, how a stop made under another follows it, and that
// a wait ends once it is set.
#include "common/call_stop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

namespace ferntide {
namespace {

constexpr auto LONG = std::chrono::hours(1);

struct Declined : std::runtime_error {
  Declined() : std::runtime_error("declined") {}
};

std::exception_ptr declined() { return std::make_exception_ptr(Declined()); }

TEST(CallStop, ThrowsItsFirstReasonOrCallStoppedOnceSet) {
  CallStop plain;
  EXPECT_FALSE(plain.stopped());
  EXPECT_NO_THROW(plain.check());
  EXPECT_FALSE(plain.wait_for(std::chrono::milliseconds(0)));
  plain.stop();
  EXPECT_TRUE(plain.stopped());
  EXPECT_THROW(plain.check(), CallStopped);

  CallStop with_reason;
  with_reason.stop(declined());
  // A later stop does not replace the reason: the first failure is the one that counts.
  with_reason.stop(std::make_exception_ptr(std::logic_error("later")));
  EXPECT_THROW(with_reason.check(), Declined);
  EXPECT_THROW(with_reason.wait(LONG), Declined);
}

TEST(CallStop, AnInnerStopFollowsTheOuterWithItsReasonButStopsAlone) {
  struct Case {
    const char* name;
    bool outer_first;  // the outer stop is set before the inner one is made
  };
  for (const Case& c : {Case{"made before the outer stops", false},
                        Case{"made under a stopped outer", true}}) {
    SCOPED_TRACE(c.name);
    CallStop outer;
    if (c.outer_first) outer.stop(declined());
    CallStop inner(&outer);
    CallStop innermost(&inner);
    if (!c.outer_first) {
      EXPECT_FALSE(inner.stopped());
      outer.stop(declined());
    }
    EXPECT_THROW(inner.check(), Declined);
    EXPECT_THROW(innermost.check(), Declined);
  }
  // Stopped alone (a failure of one transfer), the inner stop leaves the call running.
  CallStop outer;
  {
    CallStop inner(&outer);
    inner.stop();
    EXPECT_THROW(inner.check(), CallStopped);
    EXPECT_FALSE(outer.stopped());
  }
  // One that is gone is no longer reached.
  outer.stop();
  EXPECT_TRUE(outer.stopped());
}

TEST(CallStop, AWaitEndsWhenAnotherThreadStopsTheOuterStop) {
  CallStop outer;
  auto inner = std::make_unique<CallStop>(&outer);
  std::thread stopper([&] { outer.stop(declined()); });
  // An hour's wait, ended by the stop; a wait that missed it would hold the test.
  EXPECT_TRUE(inner->wait_for(LONG));
  stopper.join();
  EXPECT_THROW(inner->check(), Declined);
}

}  // namespace
}  // namespace ferntide
