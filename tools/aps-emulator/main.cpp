// aps-emulator: a local, stateful stand-in for the APS services the connector calls, for tests
// and demos. Listens on 127.0.0.1 only, prints its origin on stdout when ready, stops on SIGTERM.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include <pthread.h>

#include "common/diagnostics.h"
#include "emulator.h"
#include "store.h"

namespace {

constexpr const char* kUsage = "usage: aps-emulator --port PORT --data DIR [--seed FILE]";

}  // namespace

int main(int argc, char** argv) {
  std::optional<int> port;
  std::optional<std::filesystem::path> data_dir, seed;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) {
      ferntide::diag(kUsage);
      return 2;
    }
    std::string value = argv[++i];
    if (arg == "--port") {
      try {
        port = std::stoi(value);
      } catch (const std::exception&) {
        port = -1;
      }
      if (*port < 0 || *port > 65535) {
        ferntide::diag("aps-emulator: --port must be 0 to 65535");
        return 2;
      }
    } else if (arg == "--data") {
      data_dir = value;
    } else if (arg == "--seed") {
      seed = value;
    } else {
      ferntide::diag(kUsage);
      return 2;
    }
  }
  if (!port || !data_dir) {
    ferntide::diag(kUsage);
    return 2;
  }

  // Signals go to one waiting thread, which stops the server; the worker threads never see them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  aps_emulator::Store store(*data_dir);
  try {
    store.open(seed);
  } catch (const std::exception& e) {
    ferntide::diag(std::string("aps-emulator: cannot open the data directory: ") + e.what());
    return 1;
  }
  aps_emulator::Emulator emulator(store);
  if (emulator.bind(*port) <= 0) {
    ferntide::diag("aps-emulator: cannot listen on 127.0.0.1 port " + std::to_string(*port));
    return 1;
  }
  std::thread([&emulator, signals] {
    int received = 0;
    sigwait(&signals, &received);
    emulator.stop();
  }).detach();

  std::cout << emulator.origin() << std::endl;
  bool clean = emulator.listen();
  return clean ? 0 : 1;
}
