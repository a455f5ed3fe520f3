#include "app/command_line.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace ferntide {
namespace {

struct Answer {
  std::optional<int> status;
  std::string out;
};

Answer ask(std::vector<const char*> arguments) {
  std::vector<const char*> argv = {"ferntide-autodesk-connector"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  argv.push_back(nullptr);
  std::ostringstream out;
  auto status = answer_command_line(static_cast<int>(argv.size() - 1), argv.data(), "1.2.3", out);
  return {status, out.str()};
}

TEST(CommandLine, VersionAndHelpAreAnsweredByTheFirstArgument) {
  Answer version = ask({"--version", "--help"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "ferntide-autodesk-connector 1.2.3\n");

  Answer help = ask({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Usage: ferntide-autodesk-connector [--version | --help]\n", 0), 0u);
  for (const char* mentioned : {"--version", "APS_CLIENT_ID", "APS_API_ORIGIN", "BROWSER",
                                "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
    EXPECT_NE(help.out.find(mentioned), std::string::npos) << mentioned;
  }
}

TEST(CommandLine, AnythingElseLeavesTheProgramToServeTheProtocol) {
  const std::vector<std::vector<const char*>> cases = {
      {}, {""}, {"-h"}, {"--Version"}, {"--version=1"}, {"serve", "--version"}, {"-", "--help"}};
  for (const auto& arguments : cases) {
    Answer answer = ask(arguments);
    EXPECT_EQ(answer.status, std::nullopt) << (arguments.empty() ? "(none)" : arguments[0]);
    EXPECT_EQ(answer.out, "");
  }
}

TEST(CommandLine, AnAnswerThatCannotBeWrittenFails) {
  std::ostringstream out;
  out.setstate(std::ios::badbit);
  const char* argv[] = {"ferntide-autodesk-connector", "--version", nullptr};
  EXPECT_EQ(answer_command_line(2, argv, "1.2.3", out), 1);
}

}  // namespace
}  // namespace ferntide
