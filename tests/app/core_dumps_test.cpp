// The connector's memory stays out of core dumps: the switch itself, in a child process of this
// test, so that the test process keeps its own.
#include "app/core_dumps.h"

#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace ferntide {
namespace {

#ifdef __linux__
TEST(CoreDumps, TheProcessIsNoLongerDumpableAfterwards) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int before = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
    keep_memory_out_of_dumps();
    const int after = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
    ::_exit(before * 10 + after);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 10) << "dumpable before, not after";
}
#endif

}  // namespace
}  // namespace ferntide
