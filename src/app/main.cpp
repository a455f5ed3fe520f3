// Program entry: GUI root, then the connector, then the host on the standard streams.
#include <csignal>
#include <exception>
#include <iostream>
#include <thread>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "cache/cache.h"
#include "common/diagnostics.h"
#include "connector/connector.h"
#include "app/command_line.h"
#include "app/core_dumps.h"
#include "rpc/json_rpc_host.h"
#include "ui/gui_root.h"
#include "ui/qt_ui.h"

int main(int argc, char** argv) {
  using namespace ferntide;
  // Before anything can hold a token.
  keep_memory_out_of_dumps();
  // Answered before the GUI root exists, so they work without a desktop.
  if (auto status = answer_command_line(argc, argv, FERNTIDE_VERSION, std::cout)) return *status;
#ifdef SIGPIPE
  // When the viewer closes its end of the pipe, the failed write ends the host with its reason
  // on standard error instead of a silent death by signal.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  std::ios::sync_with_stdio(false);
#if defined(__GLIBC__)
  // Transfers allocate buffers of several MiB (parts, ranges) on worker threads and free them
  // when done. glibc raises its mmap threshold to the size of the first such buffer freed, and
  // from then on keeps every later one in a heap arena after the transfer: a connector that
  // stays open all day grew by ~7 MiB after its first push. A fixed threshold gives them back.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
  std::unique_ptr<ui::QtUi> qt_ui;
  std::unique_ptr<AutodeskConnector> connector;
  try {
    ui::ensure_tk_app();
    qt_ui = std::make_unique<ui::QtUi>();
    connector = std::make_unique<AutodeskConnector>(*qt_ui, SystemSessions{});
  } catch (const std::exception& e) {
    diag(std::string("Start-up failed: ") + e.what());
    return 1;
  }
  // What a killed connector left in the cache (a push's copy of a large model) goes now, beside
  // the first requests, not at the first transfer; joined before the process ends.
  std::jthread sweep([] {
    try {
      cache::cache_root();
    } catch (const std::exception& e) {
      diag(std::string("The cache could not be swept: ") + e.what());
    }
  });
  try {
    JsonRpcHost host(connector->handlers(), std::cin, std::cout, std::cerr, connector->gate());
    return host.run();
  } catch (const std::exception& e) {
    diag(std::string("The connector stopped: ") + e.what());
    return 1;
  }
}
