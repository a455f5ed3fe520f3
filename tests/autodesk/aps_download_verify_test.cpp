// Downloads checked against the SHA-1 that the signed download answer names: bytes that differ
// from the stored object never take the destination's name, and the earlier copy stays.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/aps_parts.h"
#include "autodesk/token_store.h"
#include "common/error.h"
#include "support/aps_service.h"
#include "support/emulator.h"
#include "support/test_env.h"

namespace ferntide {
namespace {

namespace fs = std::filesystem;

class VerifiedDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("APS_API_ORIGIN", emulator.origin());
    auto store = std::make_shared<MemoryTokenStore>();
    store->save(testing::emulator_token_record(emulator, "verify-test-client").to_json());
    auth = std::make_unique<AuthSessionService>(
        "verify-test-client", "http://localhost:1/", "data:read data:write data:create", store,
        std::make_shared<CurlTransport>(AuthSessionService::HTTP_TIMEOUT));
    client = std::make_unique<testing::ApsParts>(*auth,
                                         std::make_shared<CurlTransport>(ApsSession::HTTP_TIMEOUT));
    // Ranges over four connections from the first byte on, so that small objects take the
    // parallel path too when a case asks for it.
    ApsSession::TransferOptions options;
    options.connections = 4;
    parallel = std::make_unique<testing::ApsParts>(
        *auth, std::make_shared<CurlTransport>(ApsSession::HTTP_TIMEOUT), options);
    parallel = parallel->ranged_from(1);
    // The same in rounds of four ranges of at most 16 KiB: 20 ranges of 15,000 bytes.
    rounds = std::make_unique<testing::ApsParts>(
        *auth, std::make_shared<CurlTransport>(ApsSession::HTTP_TIMEOUT), options);
    rounds = rounds->ranged_from(1, 16 << 10);

    // An object of several ranges whose bytes differ from place to place.
    const Json existing = emulator.item("Tower Architecture.ifc");
    const fs::path local = dir.path() / "upload.ifc";
    content.resize(300000);
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 251);
    testing::write_file(local, content);
    const VersionRecord made = client->uploads.upload_file_to_folder(
        existing.at("project_id").get<std::string>(), existing.at("folder_id").get<std::string>(),
        local, "Verified.ifc");
    storage_id = emulator.item("Verified.ifc")["versions"][0]["storage_id"].get<std::string>();
    ASSERT_EQ(made.display_name, "Verified.ifc");
  }

  std::vector<std::string> listing(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::TempDir dir;
  testing::EmulatorProcess emulator;
  testing::ScopedEnv env;
  std::unique_ptr<AuthSessionService> auth;
  std::unique_ptr<testing::ApsParts> client, parallel, rounds;
  std::string storage_id, content;
};

struct VerifyCase {
  std::string name;
  std::string answer;  // download_answer
  // corrupt_downloads: "", "sha1" or "bytes" (the first byte changed), or "last byte": the
  // object's last byte changed, which the last range (of the last round) carries
  std::string corrupt;
  std::size_t ranges;   // requests at once over several connections: 0 (one stream), 4 or 20
};

TEST_F(VerifiedDownloadTest, BytesThatDoNotMatchTheServicesChecksumAreRefusedAndTheEarlierCopyStays) {
  const std::vector<VerifyCase> cases = {
      {"complete, whole", "complete", "", 0},
      {"complete, in ranges", "complete", "", 4},
      {"complete, in rounds of ranges", "complete", "", 20},
      {"fallback, whole", "fallback", "", 0},
      {"complete, wrong checksum", "complete", "sha1", 0},
      {"complete, changed byte", "complete", "bytes", 0},
      {"complete, changed byte, in ranges", "complete", "bytes", 4},
      {"complete, changed byte, in rounds of ranges", "complete", "bytes", 20},
      {"complete, changed last byte, in ranges", "complete", "last byte", 4},
      {"complete, changed last byte, in rounds of ranges", "complete", "last byte", 20},
      {"fallback, changed byte", "fallback", "bytes", 0},
      {"fallback, wrong checksum, in ranges", "fallback", "sha1", 4},
      {"fallback, wrong checksum, in rounds of ranges", "fallback", "sha1", 20},
  };
  for (const VerifyCase& c : cases) {
    SCOPED_TRACE(c.name);
    const bool last_byte = c.corrupt == "last byte";
    emulator.set_config({{"download_answer", c.answer},
                         {"corrupt_downloads", last_byte ? "bytes" : c.corrupt},
                         {"corrupt_offset", last_byte ? content.size() - 1 : 0}});
    const fs::path folder = dir.path() / ("case " + c.name);
    fs::create_directories(folder);
    const fs::path destination = folder / "Verified.ifc";
    testing::write_file(destination, "the earlier copy");
    testing::ApsParts& used = c.ranges == 0 ? *client : c.ranges == 4 ? *parallel : *rounds;
    emulator.clear_requests();
    if (c.corrupt.empty()) {
      ASSERT_NO_THROW(used.downloads.download_storage_to_file(storage_id, destination));
      EXPECT_TRUE(testing::read_file(destination) == content) << "the bytes differ";
    } else {
      try {
        used.downloads.download_storage_to_file(storage_id, destination);
        ADD_FAILURE() << "a download that differs from the object was taken";
      } catch (const RpcError& e) {
        EXPECT_EQ(e.code, JSONRPC_INTERNAL_ERROR);
        EXPECT_EQ(e.message, "Downloaded file 'Verified.ifc' does not match the service's checksum.");
      }
      EXPECT_EQ(testing::read_file(destination), "the earlier copy");
    }
    // Each range was asked for once (in whichever order the connections took their turns).
    std::set<std::string> asked;
    std::size_t transfers = 0;
    for (const Json& r : emulator.requests()) {
      const std::string path = r["path"];
      if (r["method"] == "GET" && (path.starts_with("/__signed/download/") ||
                                   path.starts_with("/oss/v2/signedresources/"))) {
        asked.insert(r["headers"].value("range", ""));
        ++transfers;
      }
    }
    std::set<std::string> planned;
    for (std::size_t i = 0; i < c.ranges; ++i) {
      const std::size_t first = content.size() * i / c.ranges;
      const std::size_t last = content.size() * (i + 1) / c.ranges - 1;
      planned.insert("bytes=" + std::to_string(first) + "-" + std::to_string(last));
    }
    if (c.ranges == 0) planned.insert("");
    EXPECT_EQ(asked, planned);
    EXPECT_EQ(transfers, std::max<std::size_t>(c.ranges, 1));
    // No temporary file stays behind either way.
    EXPECT_EQ(listing(folder), std::vector<std::string>{"Verified.ifc"});
  }
}

}  // namespace
}  // namespace ferntide
