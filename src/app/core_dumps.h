// Keeps the tokens that the connector holds in memory out of core dumps and away from debuggers
// of other processes.
#pragma once

namespace ferntide {

// Called first thing in main. Linux: the process is made not dumpable (no core file, and
// /proc/<pid>/mem, environ and ptrace only for root). macOS: no core files (RLIMIT_CORE 0).
// Windows writes no memory dump of its own accord (see the .cpp file). Failures are ignored: the
// connector works the same without it.
void keep_memory_out_of_dumps();

}  // namespace ferntide
