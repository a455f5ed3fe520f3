#include "cache/cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "support/test_env.h"

namespace ferntide::cache {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

class CacheTest : public ::testing::Test {
 protected:
  testing::IsolatedUserDirs dirs;
};

TEST_F(CacheTest, ShortHashWorkedExamplesAndSeparation) {
  EXPECT_EQ(short_hash({"p1", "i1"}), "c8ffefe98227a561");
  EXPECT_EQ(short_hash({"p1", "i1", "v1"}), "74d167a21670e9c0");
  EXPECT_NE(short_hash({"i1", "p1"}), short_hash({"p1", "i1"}));
  EXPECT_NE(short_hash({"a", "bc"}), short_hash({"ab", "c"}));
  EXPECT_EQ(short_hash({"urn:adsk.wipprod:dm.lineage:é?x=1", "/../"}).size(), 16u);
}

TEST_F(CacheTest, DirectoriesUnderTheRootWithoutCreatingThem) {
  const fs::path root = dirs.cache_home() / "ferntide-autodesk";
  EXPECT_EQ(ifcfed_dir("p1", "i1"), root / "ifcfeds" / "c8ffefe98227a561");
  EXPECT_EQ(model_dir("p1", "i1", "v1"), root / "models" / "74d167a21670e9c0");
  EXPECT_NE(model_dir("p1", "i1", "v2"), model_dir("p1", "i1", "v1"));
  EXPECT_TRUE(fs::is_directory(root));
  EXPECT_FALSE(fs::exists(root / "ifcfeds"));
  EXPECT_FALSE(fs::exists(root / "models"));
}

TEST_F(CacheTest, RootFollowsHomeWhenXdgIsUnset) {
  dirs.env().set("XDG_CACHE_HOME", "");
  EXPECT_EQ(cache_root(), dirs.home() / ".cache" / "ferntide-autodesk");
}

TEST_F(CacheTest, PrepareSoleChildDirEmptiesOrCreates) {
  const fs::path dir = ifcfed_dir("p1", "i1");
  write_file(dir / "site.ifcfed", "model");
  write_file(dir / "site.ifcfed.manifest", "{}");
  write_file(dir / "sub" / "host-file.txt", "x");
  EXPECT_EQ(prepare_sole_child_dir(dir), dir);
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_TRUE(fs::is_empty(dir));

  const fs::path deep = dirs.cache_home() / "a" / "b" / "c";
  prepare_sole_child_dir(deep);
  EXPECT_TRUE(fs::is_directory(deep));

  const fs::path file_in_the_way = dirs.cache_home() / "file";
  write_file(file_in_the_way, "x");
  prepare_sole_child_dir(file_in_the_way);
  EXPECT_TRUE(fs::is_directory(file_in_the_way));
}

TEST_F(CacheTest, ManifestFormatAndRoundTrip) {
  const fs::path dir = prepare_sole_child_dir(ifcfed_dir("p1", "i1"));
  const fs::path ifcfed = dir / "Café.ifcfed";
  EXPECT_EQ(read_manifest(ifcfed), std::nullopt);
  Json manifest;
  manifest["connector"] = "autodesk";
  manifest["hub_id"] = "b.hub";
  manifest["project_id"] = "b.proj";
  manifest["item_id"] = "urn:adsk.wipprod:dm.lineage:X";
  manifest["display_name"] = "Café.ifcfed";
  const fs::path written = write_manifest(ifcfed, manifest);
  EXPECT_EQ(written, dir / "Café.ifcfed.manifest");
  EXPECT_EQ(read_file(written),
            "{\n"
            "  \"connector\": \"autodesk\",\n"
            "  \"hub_id\": \"b.hub\",\n"
            "  \"project_id\": \"b.proj\",\n"
            "  \"item_id\": \"urn:adsk.wipprod:dm.lineage:X\",\n"
            "  \"display_name\": \"Caf\\u00e9.ifcfed\"\n"
            "}\n");
  EXPECT_EQ(read_manifest(ifcfed), manifest);
  manifest["item_id"] = "new";
  write_manifest(ifcfed, manifest);
  EXPECT_EQ(read_manifest(ifcfed)->at("item_id"), "new");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

// A record written on a disk that fills at its first byte or mid-way fails with the disk's own
// error (ENOSPC, which the alerts call a full disk), and the record before it stays whole with
// no temporary beside it.
TEST_F(CacheTest, ARecordThatMeetsAFullDiskKeepsThePreviousOneWhole) {
  const fs::path dir = prepare_sole_child_dir(ifcfed_dir("p1", "i1"));
  const fs::path ifcfed = dir / "site.ifcfed";
  Json manifest = {{"connector", "autodesk"}, {"item_id", "before"}};
  write_manifest(ifcfed, manifest);
  const std::string before = read_file(manifest_path(ifcfed));
  manifest["item_id"] = std::string(400, 'x');
  for (const std::uint64_t room : {0u, 20u}) {
    SCOPED_TRACE(room);
    {
      testing::DiskRoom full(room);
      try {
        write_manifest(ifcfed, manifest);
        ADD_FAILURE() << "written";
      } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_space_on_device) << e.what();
      }
    }
    EXPECT_EQ(read_file(manifest_path(ifcfed)), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  }
  // With room again it is written.
  write_manifest(ifcfed, manifest);
  EXPECT_EQ(read_manifest(ifcfed), manifest);
}

// A link planted at the manifest's name is not followed: the manifest replaces the link, its
// target keeps its content and mode, and a link there is no manifest to read.
TEST_F(CacheTest, AManifestNeverGoesThroughALinkAtItsName) {
  const fs::path dir = prepare_sole_child_dir(ifcfed_dir("p1", "i1"));
  const fs::path ifcfed = dir / "site.ifcfed";
  const fs::path victim = dirs.home() / "victim.json";
  write_file(victim, "{\"planted\": true}");
  fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
  fs::create_symlink(victim, manifest_path(ifcfed));

  EXPECT_EQ(read_manifest(ifcfed), std::nullopt);
  const Json manifest = {{"item_id", "i1"}};
  write_manifest(ifcfed, manifest);
  EXPECT_EQ(read_file(victim), "{\"planted\": true}");
  EXPECT_EQ(fs::status(victim).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
  EXPECT_FALSE(fs::is_symlink(manifest_path(ifcfed)));
  EXPECT_EQ(fs::status(manifest_path(ifcfed)).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(read_manifest(ifcfed), manifest);
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Feeds `bytes` to the copy in pieces, the last first, as parallel parts of an upload arrive.
void feed(PendingCopy& copy, const std::string& bytes) {
  const std::size_t piece = 1 << 20;
  std::vector<std::size_t> offsets;
  for (std::size_t at = 0; at < bytes.size(); at += piece) offsets.push_back(at);
  std::reverse(offsets.begin(), offsets.end());
  for (std::size_t at : offsets) copy.write_at(at, std::string_view(bytes).substr(at, piece));
}

TEST_F(CacheTest, PendingCopyReplacesTheDirectoryWithTheLocalFileAndItsManifest) {
  // The local file lies in the very directory that is replaced, as when the viewer pushes the
  // path a pull returned.
  const fs::path dir = prepare_sole_child_dir(ifcfed_dir("p1", "i1"));
  const fs::path local = dir / "Site.ifcfed";
  std::string content(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 % 251);
  write_file(local, content);
  write_file(dir / "Site.ifcfed.manifest", "old manifest");
  write_file(dir / "stray", "left from before");

  PendingCopy copy(ifcfeds_root());
  feed(copy, content);
  const fs::path cached =
      replace_cached_copy(dir, "Renamed.ifcfed", copy, Json{{"connector", "autodesk"}});
  EXPECT_EQ(cached, dir / "Renamed.ifcfed");
  EXPECT_EQ(read_file(cached), content);
  EXPECT_EQ(read_manifest(cached), (Json{{"connector", "autodesk"}}));
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"Renamed.ifcfed", "Renamed.ifcfed.manifest"}));
  EXPECT_EQ(names_in(ifcfeds_root()), std::vector<std::string>{dir.filename()});
}

TEST_F(CacheTest, PendingCopyLeftUnplacedLeavesNothingBehind) {
  const fs::path local = dirs.home() / "big.ifc";
  write_file(local, std::string(32 * 1024 * 1024, 'x'));
  {
    PendingCopy abandoned(models_root());
    feed(abandoned, read_file(local));
  }
  EXPECT_TRUE(names_in(models_root()).empty());
  {
    PendingCopy finished(models_root());
    feed(finished, read_file(local));
    finished.finish();
  }
  EXPECT_TRUE(names_in(models_root()).empty());
}

TEST_F(CacheTest, PendingCopyFailureKeepsTheEarlierCachedCopy) {
  const fs::path dir = prepare_sole_child_dir(model_dir("p1", "i1", "v1"));
  write_file(dir / "model.ifc", "earlier copy");
  PendingCopy copy(models_root());
  feed(copy, "the new bytes");
  // A write the file system refuses (an offset beyond any file): later writes are dropped and
  // the placing fails with it.
  copy.write_at(std::numeric_limits<std::uint64_t>::max() - 8, "x");
  feed(copy, "more");
  EXPECT_THROW(replace_cached_copy(dir, "model.ifc", copy, std::nullopt), fs::filesystem_error);
  EXPECT_EQ(read_file(dir / "model.ifc"), "earlier copy");
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"model.ifc"});
}

}  // namespace
}  // namespace ferntide::cache
