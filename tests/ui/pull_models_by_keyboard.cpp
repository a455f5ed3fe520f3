// End to end as the viewer and a user meet the connector: the built executable is asked for
// pull_models_interactive, a real X input tool (xdotool) types through the browse dialog under
// Xvfb, and the test reads the answer line the viewer would get. Before each key it waits for the
// dialog to show what that key is meant for (rows, focus, status line), read over the
// accessibility bus as a screen reader would, not for the service to have answered.
#include <gio/gio.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <stdexcept>
#include <utility>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "autodesk/token_store.h"
#include "common/json.h"
#include "connector/names.h"
#include "support/aps_service.h"
#include "support/emulator.h"
#include "support/subprocess.h"
#include "support/test_env.h"

namespace ferntide {
namespace {

namespace fs = std::filesystem;
using testing::run_process;

// One xdotool command; its output without the final line end.
std::string xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  const testing::ProcessResult r = run_process(argv, "", {}, std::chrono::seconds(60));
  EXPECT_EQ(r.exit_code, 0) << "xdotool " << args.front() << ": " << r.err;
  std::string out = r.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Keys go to the focused window through XTEST, as from a keyboard; the window takes them in
// order.
void press(const std::string& keys) { xdotool({"key", keys}); }

// What the connector's windows show, read as a screen reader reads them: Qt serves its widgets
// on the accessibility bus (AT-SPI) of the session, which the test walks over D-Bus.
class ScreenReader {
 public:
  struct Node {
    std::string role, name;
    bool focused = false, selected = false;
    int depth = 0;
  };

  explicit ScreenReader(pid_t app) : app_(app) {
    GError* error = nullptr;
    GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (session == nullptr) throw_error("the session bus", error);
    GVariant* reply = g_dbus_connection_call_sync(
        session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
        G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, &error);
    g_object_unref(session);
    if (reply == nullptr) throw_error("the accessibility bus's address", error);
    const gchar* address = nullptr;
    g_variant_get(reply, "(&s)", &address);
    bus_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_variant_unref(reply);
    if (bus_ == nullptr) throw_error("the accessibility bus", error);
  }
  ~ScreenReader() { g_object_unref(bus_); }
  ScreenReader(const ScreenReader&) = delete;
  ScreenReader& operator=(const ScreenReader&) = delete;

  // Every element of the application's windows, depth first; empty while the application is
  // not on the bus.
  std::vector<Node> read() {
    std::vector<Node> nodes;
    const std::optional<std::string> app = application();
    if (app) walk(*app, "/org/a11y/atspi/accessible/root", 0, nodes);
    return nodes;
  }

 private:
  using Ref = std::pair<std::string, std::string>;  // bus name, object path

  [[noreturn]] static void throw_error(const std::string& what, GError* error) {
    const std::string message = error != nullptr ? error->message : "unknown";
    if (error != nullptr) g_error_free(error);
    throw std::runtime_error("cannot reach " + what + ": " + message);
  }

  // A call that may fail (an element gone meanwhile): no reply then.
  GVariant* call(const std::string& bus, const std::string& path, const char* interface,
                 const char* method, GVariant* args, const char* type) {
    return g_dbus_connection_call_sync(bus_, bus.c_str(), path.c_str(), interface, method, args,
                                       G_VARIANT_TYPE(type), G_DBUS_CALL_FLAGS_NONE, 10000,
                                       nullptr, nullptr);
  }

  std::vector<Ref> children(const std::string& bus, const std::string& path) {
    std::vector<Ref> refs;
    GVariant* reply = call(bus, path, "org.a11y.atspi.Accessible", "GetChildren", nullptr, "(a(so))");
    if (reply == nullptr) return refs;
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(a(so))", &iter);
    const gchar* name = nullptr;
    const gchar* object = nullptr;
    while (g_variant_iter_loop(iter, "(&s&o)", &name, &object)) refs.emplace_back(name, object);
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    return refs;
  }

  // The bus name under which the application of process `app_` serves its elements.
  std::optional<std::string> application() {
    for (const Ref& ref : children("org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root")) {
      GVariant* reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "GetConnectionUnixProcessID", g_variant_new("(s)", ref.first.c_str()),
                             "(u)");
      if (reply == nullptr) continue;
      guint32 pid = 0;
      g_variant_get(reply, "(u)", &pid);
      g_variant_unref(reply);
      if (static_cast<pid_t>(pid) == app_) return ref.first;
    }
    return std::nullopt;
  }

  void walk(const std::string& bus, const std::string& path, int depth, std::vector<Node>& nodes) {
    // Far beyond the dialogs' few hundred elements; a bound all the same.
    if (depth > 30 || nodes.size() > 5000) return;
    Node node;
    node.depth = depth;
    if (GVariant* role = call(bus, path, "org.a11y.atspi.Accessible", "GetRoleName", nullptr, "(s)")) {
      const gchar* text = nullptr;
      g_variant_get(role, "(&s)", &text);
      node.role = text;
      g_variant_unref(role);
    }
    if (GVariant* name = call(bus, path, "org.freedesktop.DBus.Properties", "Get",
                              g_variant_new("(ss)", "org.a11y.atspi.Accessible", "Name"), "(v)")) {
      GVariant* value = nullptr;
      g_variant_get(name, "(v)", &value);
      if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) node.name = g_variant_get_string(value, nullptr);
      g_variant_unref(value);
      g_variant_unref(name);
    }
    if (GVariant* state = call(bus, path, "org.a11y.atspi.Accessible", "GetState", nullptr, "(au)")) {
      GVariantIter* iter = nullptr;
      g_variant_get(state, "(au)", &iter);
      guint32 word = 0;
      std::uint64_t bits = 0;
      for (int shift = 0; g_variant_iter_next(iter, "u", &word) && shift < 64; shift += 32) {
        bits |= std::uint64_t{word} << shift;
      }
      g_variant_iter_free(iter);
      g_variant_unref(state);
      node.focused = (bits >> kFocused) & 1;
      node.selected = (bits >> kSelected) & 1;
    }
    nodes.push_back(node);
    for (const Ref& child : children(bus, path)) walk(child.first, child.second, depth + 1, nodes);
  }

  // AT-SPI's state numbers.
  static constexpr int kFocused = 12;
  static constexpr int kSelected = 23;

  pid_t app_;
  GDBusConnection* bus_ = nullptr;
};

std::string describe(const std::vector<ScreenReader::Node>& nodes) {
  std::string text;
  for (const ScreenReader::Node& n : nodes) {
    text += std::string(2 * n.depth, ' ') + n.role + " \"" + n.name + "\"" +
            (n.focused ? " focused" : "") + (n.selected ? " selected" : "") + "\n";
  }
  return text;
}

using Nodes = std::vector<ScreenReader::Node>;

// The elements under the frame that the label `heading` names ("PROJECTS", "FOLDERS").
Nodes section(const Nodes& nodes, const std::string& heading) {
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i].role != "label" || nodes[i].name != heading) continue;
    Nodes inside;
    for (std::size_t j = i + 1; j < nodes.size() && nodes[j].depth >= nodes[i].depth; ++j) {
      inside.push_back(nodes[j]);
    }
    return inside;
  }
  return {};
}
bool any(const Nodes& nodes, const std::function<bool(const ScreenReader::Node&)>& match) {
  return std::any_of(nodes.begin(), nodes.end(), match);
}
bool focused(const Nodes& nodes, const std::string& role) {
  return any(nodes, [&](const auto& n) { return n.role == role && n.focused; });
}
bool row(const Nodes& nodes, const std::string& name) {
  return any(nodes, [&](const auto& n) { return n.role == "tree item" && n.name == name; });
}
bool chosen(const Nodes& nodes, const std::string& name) {
  return any(nodes, [&](const auto& n) { return n.role == "tree item" && n.name == name && n.selected; });
}
bool status_starts(const Nodes& nodes, const std::string& start) {
  return any(nodes, [&](const auto& n) { return n.role == "label" && n.name.starts_with(start); });
}

// Waits until the windows show what `shown` looks for, so that the next key meets the rows,
// the focus and the status line it is meant for; a failure names `what` and the last reading.
void wait_until_shown(ScreenReader& reader, const std::string& what,
                      const std::function<bool(const Nodes&)>& shown) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  Nodes nodes;
  for (;;) {
    nodes = reader.read();
    if (shown(nodes)) return;
    if (std::chrono::steady_clock::now() > give_up) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ADD_FAILURE() << "the dialog never showed " << what << "; it shows:\n" << describe(nodes);
}

TEST(PullModelsByKeyboard, TheUserPicksTwoModelsAndTheViewerGetsTheirReferences) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  testing::IsolatedUserDirs dirs;
  testing::EmulatorProcess emulator;
  const std::string client_id = "e2e-keyboard-client";
  dirs.env().set("APS_API_ORIGIN", emulator.origin());
  dirs.env().set("APS_CLIENT_ID", client_id);
  dirs.env().set("QT_QPA_PLATFORM", "xcb");

  // Signed in already: the dialog lists the hubs as soon as it shows.
  const KeyringTokenStore store(KEYRING_SERVICE, client_id);
  store.save(testing::emulator_token_record(emulator, client_id).to_json());

  const fs::path exe = fs::path(std::getenv("FERNTIDE_BUILD_DIR")) / "ferntide-autodesk-connector";
  dirs.env().set("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
  testing::ChildProcess connector({exe.string()});
  ScreenReader reader(connector.pid());
  connector.write(R"({"jsonrpc": "2.0", "id": 7, "method": "pull_models_interactive"})" "\n");

  const std::string window =
      xdotool({"search", "--sync", "--onlyvisible", "--name", "^Add Model From Autodesk$"});
  ASSERT_FALSE(window.empty());
  xdotool({"windowfocus", "--sync", window});

  // The hubs listed, the focus moves to the hub menu, the first choice to make.
  wait_until_shown(reader, "the hubs, the focus on their menu", [](const Nodes& n) {
    return focused(n, "combo box") &&
           any(n, [](const auto& e) { return e.role == "list item" && e.name == "Ferntide Demo Hub"; });
  });
  press("Down");  // the first hub: its projects
  wait_until_shown(reader, "the hub's projects", [](const Nodes& n) {
    return row(section(n, "PROJECTS"), "Harbour Tower");
  });
  press("Tab");  // the project list
  wait_until_shown(reader, "the focus on the projects",
                   [](const Nodes& n) { return focused(section(n, "PROJECTS"), "tree"); });
  press("Down");  // nothing chosen yet: its first row, "Harbour Tower"; its top folders load
  wait_until_shown(reader, "the project's top folders", [](const Nodes& n) {
    const Nodes folders = section(n, "FOLDERS");
    return chosen(section(n, "PROJECTS"), "Harbour Tower") && row(folders, "Plans") &&
           row(folders, "Project Files");
  });
  press("Tab");  // the filter
  wait_until_shown(reader, "the focus on the filter",
                   [](const Nodes& n) { return focused(section(n, "FOLDERS"), "text"); });
  press("Tab");  // the folder list
  wait_until_shown(reader, "the focus on the folders",
                   [](const Nodes& n) { return focused(section(n, "FOLDERS"), "tree"); });
  // Each key, then the row it makes the chosen one; Right opens a folder, whose rows load.
  struct Step {
    const char* key;
    const char* chosen;     // the row chosen after the key, if it chooses one
    const char* appears;    // a row the key brings, if any
  };
  const Step steps[] = {
      {"Down", "Plans", nullptr},                 // nothing chosen yet: its first row
      {"Down", "Project Files", nullptr},
      {"Right", nullptr, "Architecture"},         // its contents load
      {"Down", "Architecture", nullptr},          // folders first
      {"Right", nullptr, "Façade Études.ifc"},    // its contents load
      {"Down", "Archive", nullptr},
      {"Down", "Façade Études.ifc", nullptr},
  };
  for (const Step& step : steps) {
    press(step.key);
    const std::string what = step.chosen != nullptr ? std::string("\"") + step.chosen + "\" chosen"
                                                    : std::string("the row \"") + step.appears + "\"";
    wait_until_shown(reader, what, [&step](const Nodes& n) {
      const Nodes folders = section(n, "FOLDERS");
      return step.chosen != nullptr ? chosen(folders, step.chosen) : row(folders, step.appears);
    });
  }
  wait_until_shown(reader, "one model in the status line",
                   [](const Nodes& n) { return status_starts(n, "1 model selected"); });
  press("shift+Down");  // and "Tower Architecture.ifc"
  wait_until_shown(reader, "two models chosen", [](const Nodes& n) {
    return chosen(section(n, "FOLDERS"), "Tower Architecture.ifc") &&
           status_starts(n, "2 models selected");
  });
  press("Return");      // "Add", the default button

  const std::optional<std::string> line = connector.read_line(std::chrono::seconds(120));
  ASSERT_TRUE(line.has_value()) << "no answer; connector stderr:\n" << connector.err();
  const Json answer = Json::parse(*line);
  EXPECT_EQ(answer.at("id"), 7);
  ASSERT_TRUE(answer.contains("result")) << *line;
  const Json& models = answer.at("result");
  ASSERT_EQ(models.size(), 2u) << *line;
  EXPECT_EQ(models[0].at("display_name"), "Façade Études.ifc");
  EXPECT_EQ(models[1].at("display_name"), "Tower Architecture.ifc");
  EXPECT_EQ(models[1].at("source").at("item_id"), emulator.item("Tower Architecture.ifc").at("id"));
  EXPECT_EQ(models[1].at("metadata").at("revision"), "v3");
  for (const Json& model : models) {
    EXPECT_TRUE(fs::is_regular_file(model.at("path").get<std::string>())) << model.dump();
  }

  connector.close_stdin();
  const testing::ProcessResult ended = connector.wait();
  EXPECT_EQ(ended.exit_code, 0);
  store.delete_entry();
}

}  // namespace
}  // namespace ferntide
