// Starting, steering and stopping the local APS service for tests.
#include "support/emulator.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace ferntide::testing {

namespace fs = std::filesystem;

namespace {

std::unique_ptr<EmulatorProcess>& suite_emulator() {
  static std::unique_ptr<EmulatorProcess> instance;
  return instance;
}

// The environment's value when set, else the path this build was configured with.
fs::path env_path(const char* name, const char* configured) {
  const char* value = std::getenv(name);
  return value && *value ? fs::path(value) : fs::path(configured);
}

}  // namespace

fs::path EmulatorProcess::sample_seed() {
  return env_path("FERNTIDE_SOURCE_DIR", FERNTIDE_EMULATOR_SOURCE_DIR) / "tools" / "aps-emulator" /
         "sample-seed.json";
}

EmulatorProcess::EmulatorProcess() : EmulatorProcess(Options{}) {}

EmulatorProcess::EmulatorProcess(Options options) {
  if (options.data_dir.empty()) {
    owned_dir_ = std::make_unique<TempDir>();
    data_dir_ = owned_dir_->path();
  } else {
    data_dir_ = options.data_dir;
  }
  std::vector<std::string> argv = {
      (env_path("FERNTIDE_BUILD_DIR", FERNTIDE_EMULATOR_BUILD_DIR) / "aps-emulator").string(),
      "--port", "0", "--data", data_dir_.string()};
  if (!options.seed.empty()) {
    argv.push_back("--seed");
    argv.push_back(options.seed.string());
  }
  child_ = std::make_unique<ChildProcess>(argv);
  auto line = child_->read_line(std::chrono::seconds(30));
  const std::string prefix = "http://127.0.0.1:";
  if (!line || line->rfind(prefix, 0) != 0) {
    ProcessResult result = child_->stop(9);
    throw std::runtime_error("aps-emulator did not start: " + result.err);
  }
  origin_ = *line;
  port_ = std::stoi(line->substr(prefix.size()));
}

EmulatorProcess::~EmulatorProcess() {
  if (!child_) return;
  // A crash or a sanitizer report in the emulator fails the test that ran it.
  ProcessResult result = child_->stop();
  if (result.exit_code != 0) {
    ADD_FAILURE() << "aps-emulator ended with status " << result.exit_code << " (signal "
                  << result.term_signal << "): " << result.err;
  }
}

ProcessResult EmulatorProcess::stop() {
  ProcessResult result = child_->stop();
  child_.reset();
  return result;
}

Json EmulatorProcess::admin(const std::string& method, const std::string& path, const Json& body) {
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(std::chrono::seconds(30));
  std::string full = "/__admin/" + path;
  std::string text = body.is_null() ? "" : body.dump();
  auto send = [&]() -> httplib::Result {
    if (method == "GET") return client.Get(full);
    if (method == "POST") return client.Post(full, text, "application/json");
    if (method == "DELETE") return client.Delete(full);
    throw std::invalid_argument("unsupported admin method " + method);
  };
  httplib::Result result = send();
  if (!result) {
    throw std::runtime_error("admin " + method + " " + full +
                             " failed: " + httplib::to_string(result.error()));
  }
  if (result->status < 200 || result->status > 299) {
    throw std::runtime_error("admin " + method + " " + full + " answered " +
                             std::to_string(result->status) + ": " + result->body);
  }
  return Json::parse(result->body);
}

Json EmulatorProcess::set_config(const Json& changes) { return admin("POST", "config", changes); }

void EmulatorProcess::add_fault(const Json& fault) { admin("POST", "faults", fault); }

void EmulatorProcess::clear_faults() { admin("DELETE", "faults"); }

void EmulatorProcess::wait_until_held(int count, std::chrono::milliseconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  int held = 0;
  while ((held = admin("GET", "held").at("held").get<int>()) < count) {
    if (std::chrono::steady_clock::now() > give_up) {
      throw std::runtime_error("the emulator holds " + std::to_string(held) + " requests, not " +
                               std::to_string(count));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void EmulatorProcess::release() { admin("POST", "held"); }

Json EmulatorProcess::faults() { return admin("GET", "faults"); }

void EmulatorProcess::reset() { admin("POST", "reset"); }

void SuiteEmulator::start(EmulatorProcess::Options options) {
  suite_emulator() = std::make_unique<EmulatorProcess>(std::move(options));
}

HoldWatcher::HoldWatcher(EmulatorProcess& emulator, std::chrono::milliseconds limit)
    : thread_([this, &emulator, limit] {
        {
          std::unique_lock lock(mutex_);
          ended_in_time_ = ended_.wait_for(lock, limit, [this] { return over_; });
        }
        try {
          emulator.clear_faults();
        } catch (const std::exception& e) {
          ADD_FAILURE() << "the held requests were not let go: " << e.what();
        }
      }) {}

HoldWatcher::~HoldWatcher() { done(); }

bool HoldWatcher::done() {
  {
    std::lock_guard lock(mutex_);
    over_ = true;
  }
  ended_.notify_all();
  if (thread_.joinable()) thread_.join();
  return ended_in_time_;
}

void SuiteEmulator::stop() { suite_emulator().reset(); }

EmulatorProcess& SuiteEmulator::get() {
  if (!suite_emulator()) throw std::runtime_error("the suite's emulator is not running");
  return *suite_emulator();
}

Json EmulatorProcess::requests() { return admin("GET", "requests"); }

std::vector<Json> EmulatorProcess::requests_to(const std::string& fragment,
                                               const std::string& method) {
  std::vector<Json> found;
  for (const Json& r : requests()) {
    if (!method.empty() && r.at("method") != method) continue;
    if (r.at("path").get<std::string>().find(fragment) == std::string::npos) continue;
    found.push_back(r);
  }
  return found;
}

void EmulatorProcess::clear_requests() { admin("DELETE", "requests"); }

void EmulatorProcess::register_redirect_uris(const std::string& client_id,
                                             const std::vector<std::string>& uris) {
  admin("POST", "redirect_uris", {{"client_id", client_id}, {"redirect_uris", uris}});
}

Json EmulatorProcess::issue_token(const std::string& client_id, const std::string& scope) {
  return admin("POST", "tokens", {{"client_id", client_id}, {"scope", scope}});
}

void EmulatorProcess::expire_tokens(const std::string& token) {
  admin("POST", "tokens/expire", token.empty() ? Json::object() : Json{{"token", token}});
}

void EmulatorProcess::revoke_tokens(const std::string& token) {
  admin("POST", "tokens/revoke", token.empty() ? Json::object() : Json{{"token", token}});
}

void EmulatorProcess::set_item_hidden(const std::string& item_id, bool hidden) {
  admin("POST", "items/hidden", {{"item_id", item_id}, {"hidden", hidden}});
}

Json EmulatorProcess::state() { return admin("GET", "state"); }

Json EmulatorProcess::item(const std::string& display_name) {
  Json current = state();
  for (const Json& item : current.at("items")) {
    if (item.at("display_name") == display_name) return item;
  }
  throw std::runtime_error("the emulator holds no item '" + display_name + "'");
}

}  // namespace ferntide::testing
