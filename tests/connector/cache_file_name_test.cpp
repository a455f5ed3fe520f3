#include "connector/cache_file_name.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "cache/cache.h"
#include "common/atomic_file.h"
#include "common/error.h"
#include "common/file_names.h"
#include "common/text.h"

namespace ferntide {
namespace {

TEST(CacheFileName, RefusesAnythingButOneSafeComponent) {
  for (const std::string& bad : {std::string(""), std::string("."), std::string(".."),
                                std::string("a/b"), std::string("../x.ifc"), std::string("/abs.ifc"),
                                std::string("a\0b.ifc", 7), std::string("bad\xff.ifc")}) {
    EXPECT_THROW(check_cache_file_name(bad), RpcError) << bad;
    try {
      check_cache_file_name(bad);
    } catch (const RpcError& e) {
      EXPECT_EQ(e.code, JSONRPC_INTERNAL_ERROR);
    }
  }
  for (const std::string good : {"site.ifcfed", "Straße ü.ifc", "...", ".hidden", "a b"}) {
    EXPECT_EQ(check_cache_file_name(good), good);
  }
}

std::string repeated(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// UTF-16 code units of UTF-8 text.
std::size_t utf16_units(const std::string& text) {
  std::size_t units = 0;
  for (unsigned char byte : text) {
    if ((byte & 0xC0) != 0x80) units += byte >= 0xF0 ? 2 : 1;
  }
  return units;
}

TEST(CacheDiskName, ALongNameIsShortenedKeepingItsStartItsExtensionAndAHash) {
  struct Case {
    std::string name;
    std::size_t max_units;
    bool utf16;
    const char* extension;  // kept
  };
  const Case cases[] = {
      {std::string(251, 'a') + ".ifc", 219, false, ".ifc"},
      {repeated("\u00e9", 125) + "x.ifc", 219, false, ".ifc"},     // two bytes each
      {repeated("\u20ac", 80) + "abcdefgh.ifcfed", 219, false, ".ifcfed"},  // three bytes
      {repeated("\U0001d11e", 63) + ".rvt", 219, false, ".rvt"},   // four bytes each
      {repeated("\U0001d11e", 120) + ".rvt", 219, true, ".rvt"},    // two UTF-16 units each
      {repeated("\u00e9", 240) + ".ifc", 219, true, ".ifc"},
      {std::string(300, 'n'), 219, false, ""},                     // no extension
      {"a." + std::string(250, 'e'), 219, false, ""},              // no extension that short
      {std::string(250, 'd') + ".ifc", 40, true, ".ifc"},          // a deep Windows folder
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string shortened = shortened_file_name(c.name, c.max_units, c.utf16);
    EXPECT_NE(shortened, c.name);
    EXPECT_LE(c.utf16 ? utf16_units(shortened) : shortened.size(), c.max_units);
    EXPECT_TRUE(is_valid_utf8(shortened));
    EXPECT_TRUE(shortened.ends_with(c.extension));
    const std::size_t mark = shortened.size() - std::string_view(c.extension).size() - 17;
    EXPECT_EQ(shortened[mark], '~');
    EXPECT_TRUE(c.name.starts_with(shortened.substr(0, mark)));
    // Nothing but the mark is cut off: the start is as long as the room allows.
    EXPECT_GE((c.utf16 ? utf16_units(shortened) : shortened.size()) + 4, c.max_units);
    EXPECT_EQ(shortened_file_name(c.name, c.max_units, c.utf16), shortened);
  }
  // Long names that differ only at their end stay apart.
  EXPECT_NE(shortened_file_name(std::string(250, 'a') + "1.ifc", 219, false),
            shortened_file_name(std::string(250, 'a') + "2.ifc", 219, false));
  // Names that fit keep their spelling.
  for (const std::string& fits : {std::string("Tower.ifc"), std::string(219, 'f'),
                                 repeated("\U0001d11e", 109) + "x"}) {
    EXPECT_EQ(shortened_file_name(fits, 219, true), fits);
  }
  EXPECT_EQ(shortened_file_name(std::string(219, 'f'), 219, false), std::string(219, 'f'));
}

TEST(CacheDiskName, NamesWindowsRefusesAreMappedToNamesItTakes) {
  const std::pair<const char*, const char*> cases[] = {
      {"CON.ifc", "_CON.ifc"},       {"nul", "_nul"},
      {"Lpt1.IFC", "_Lpt1.IFC"},     {"com9.tar.gz", "_com9.tar.gz"},
      {"AUX .ifc", "_AUX .ifc"},     {"PRN", "_PRN"},
      {"report.", "report_"},        {"report. .", "report___"},
      {"trailing ", "trailing_"},    {"a<b>c:d\"e|f?g*h.ifc", "a_b_c_d_e_f_g_h.ifc"},
      {"tab\there", "tab_here"},     {"esc\x1b.ifc", "esc_.ifc"},
      // Not devices: longer stems, COM0, and the names Windows takes as they are.
      {"CONSOLE.ifc", "CONSOLE.ifc"}, {"COM0.ifc", "COM0.ifc"},
      {"LPT10", "LPT10"},             {".ifc", ".ifc"},
      {"Tower Architecture.ifc", "Tower Architecture.ifc"},
      {"Caf\u00e9 \u6771\u4eac.ifc", "Caf\u00e9 \u6771\u4eac.ifc"},
  };
  for (const auto& [name, safe] : cases) EXPECT_EQ(windows_safe_file_name(name), safe) << name;
}

TEST(CacheDiskName, EveryFileBesideACachedFileFitsTheNameLimit) {
  const std::filesystem::path dir = "/cache/models/0123456789abcdef";
  for (const std::string& name : {std::string(219, 'a'), std::string(220, 'a'),
                                  std::string(251, 'a') + ".ifc", repeated("\u00e9", 200) + ".ifc",
                                  std::string("Tower.ifc")}) {
    SCOPED_TRACE(name);
    const std::string disk = cache_disk_name(name, dir);
    EXPECT_LE(temporary_sibling(resumable_record(dir / disk)).filename().string().size(), 255u);
    EXPECT_LE(temporary_sibling(cache::manifest_path(dir / disk)).filename().string().size(), 255u);
    EXPECT_EQ(disk == name, name.size() <= 219) << disk;
  }
}

TEST(FirstNonBlank, SkipsEveryEmptyKind) {
  const Json values = Json::parse(R"([null,false,0,0.0,"",[],{},"x"])");
  const Json* found = first_non_blank({&values[0], &values[1], &values[2], &values[3], &values[4],
                                       &values[5], &values[6], nullptr, &values[7]});
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(*found, "x");
  const Json zero_string = "0", t = true;
  EXPECT_EQ(first_non_blank({&zero_string}), &zero_string);
  EXPECT_EQ(first_non_blank({&t}), &t);
  EXPECT_EQ(first_non_blank({&values[0]}), nullptr);
}

TEST(ChooseCacheFileName, TakesTheFirstNonBlankTextAndRefusesAnythingElse) {
  const Json blank = "", item_name = "Tower.ifc", fallback = "fallback.ifc", number = 5;
  EXPECT_EQ(choose_cache_file_name({&blank, &item_name, &fallback}), "Tower.ifc");
  EXPECT_EQ(choose_cache_file_name({nullptr, &blank, &fallback}), "fallback.ifc");
  const Json unsafe = "../x.ifc";
  const auto refusal = [](const std::function<void()>& choose) -> std::string {
    try {
      choose();
    } catch (const RpcError& e) {
      EXPECT_EQ(e.code, JSONRPC_INTERNAL_ERROR);
      return e.message;
    }
    return "no failure";
  };
  EXPECT_EQ(refusal([&] { choose_cache_file_name({&number, &fallback}); }),
            "Cannot use 5 as a file name in the cache: it is not text.");
  EXPECT_EQ(refusal([&] { choose_cache_file_name({&blank, nullptr}); }),
            "Cannot use nothing as a file name in the cache: it is not text.");
  // The name is held to the file-name rule; chosen_name alone is not.
  EXPECT_THROW(choose_cache_file_name({&unsafe}), RpcError);
  EXPECT_EQ(chosen_name({&unsafe}), "../x.ifc");
}

}  // namespace
}  // namespace ferntide
