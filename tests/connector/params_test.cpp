#include "connector/params.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

#include "common/error.h"

namespace ferntide {
namespace {

void expect_rpc_error(const std::function<void()>& f, int code, const std::string& message) {
  try {
    f();
    ADD_FAILURE() << "no failure; expected " << message;
  } catch (const RpcError& e) {
    EXPECT_EQ(e.code, code);
    EXPECT_EQ(e.message, message);
  }
}

TEST(RequestChecks, RequireStringRefusesEverythingButTextWithALetter) {
  const Json object = Json::parse(
      R"({"empty":"","spaces":"  \t","nbsp":"\u00a0\u3000","num":12,"nul":null,"ok":" a "})");
  for (const char* key : {"empty", "spaces", "nbsp", "num", "nul", "absent"}) {
    expect_rpc_error([&] { require_string(object, key); }, JSONRPC_INVALID_PARAMS,
                     std::string("Missing required string field '") + key + "'.");
  }
  EXPECT_EQ(require_string(object, "ok"), " a ");
}

TEST(RequestChecks, ObjectAndArrayShapes) {
  expect_rpc_error([] { require_object(Json::array(), "params"); }, JSONRPC_INVALID_PARAMS,
                   "'params' must be a JSON object.");
  expect_rpc_error([] { require_object(std::nullopt, "params"); }, JSONRPC_INVALID_PARAMS,
                   "'params' must be a JSON object.");
  expect_rpc_error([] { require_array(Json::object(), "params"); }, JSONRPC_INVALID_PARAMS,
                   "'params' must be a JSON array.");
  expect_rpc_error([] { require_array(std::nullopt, "params"); }, JSONRPC_INVALID_PARAMS,
                   "'params' must be a JSON array.");
  EXPECT_TRUE(require_array(Json::array(), "params").empty());
}

TEST(RequestParams, FallbackNamesAndReferences) {
  const PullIfcfedParams named = PullIfcfedParams::read(Json::parse(
      R"({"hub_id":"h","project_id":"p","item_id":"i","display_name":"Site.ifcfed"})"));
  EXPECT_EQ(named.ref.hub_id, "h");
  EXPECT_EQ(named.ref.project_id, "p");
  EXPECT_EQ(named.ref.item_id, "i");
  EXPECT_EQ(named.fallback_name, "Site.ifcfed");
  // A blank display name of any kind falls back to the item id.
  EXPECT_EQ(PullIfcfedParams::read(Json::parse(
                R"({"hub_id":"h","project_id":"p","item_id":"i","display_name":0})"))
                .fallback_name,
            "i");

  const ModelEntryParams entry = ModelEntryParams::read(Json::parse(
      R"({"display_name":"","source":{"connector":"autodesk","project_id":"p","item_id":"i"}})"));
  EXPECT_EQ(entry.ref.hub_id, "");
  EXPECT_EQ(entry.fallback_name, "i");

  const std::pair<const char*, const char*> refused[] = {
      {R"(5)", "Each model entry must be an object."},
      {R"({"source":"x"})", "Each model entry must have a 'source' object."},
      {R"({"source":{"connector":5,"project_id":"p","item_id":"i"}})",
       "Source connector is not 'autodesk'."},
      {R"({"source":{"connector":"autodesk","project_id":" ","item_id":"i"}})",
       "Missing required string field 'project_id'."},
  };
  for (const auto& [text, message] : refused) {
    expect_rpc_error([&] { ModelEntryParams::read(Json::parse(text)); }, JSONRPC_INVALID_PARAMS,
                     message);
  }
}

TEST(ItemRefs, JsonFormsKeepTheViewersKeyOrder) {
  const ItemRef ref{"b.h", "b.p", "urn:i"};
  EXPECT_EQ(ref.to_json().dump(),
            R"({"connector":"autodesk","hub_id":"b.h","project_id":"b.p","item_id":"urn:i"})");
  EXPECT_EQ(ref.manifest("Site.ifcfed").dump(),
            R"({"connector":"autodesk","hub_id":"b.h","project_id":"b.p","item_id":"urn:i",)"
            R"("display_name":"Site.ifcfed"})");
}

}  // namespace
}  // namespace ferntide
