// The platform calls that keep the process's memory out of dumps.
#include "app/core_dumps.h"

#if defined(__linux__)
#include <sys/prctl.h>
#elif defined(__APPLE__)
#include <sys/resource.h>
#endif

namespace ferntide {

void keep_memory_out_of_dumps() {
#if defined(__linux__)
  // A signed-in connector holds access and refresh tokens; with `ulimit -c unlimited` an abort
  // would write them into a core file, and any process of the user could read them through
  // /proc/<pid>/mem. Not dumpable stops both. Programs the connector starts (the browser) are
  // dumpable again after exec.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#elif defined(__APPLE__)
  // macOS has no "not dumpable" switch; PT_DENY_ATTACH would also stop the system's crash
  // reporter, whose reports hold stacks but no heap. A zero core limit stops core files, the
  // one dump that holds the heap.
  const rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
#else
  // Windows: Windows Error Reporting keeps a minidump of thread stacks, not of the heap where
  // tokens live; a full memory dump is written only where an administrator configured
  // LocalDumps with DumpType 2 for every program, which a program cannot and should not undo.
#endif
}

}  // namespace ferntide
