// The cloud client's pure parts: path encoding, link resolution, storage ids, the file types
// of an upload.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "autodesk/aps_upload.h"
#include "autodesk/object_storage.h"
#include "common/error.h"

namespace ferntide {
namespace {

// The cases show percent_encode passing only ASCII letters, digits and "-._~" unchanged; every
// other byte, including each UTF-8 byte of "é" (0xC3 0xA9) and DEL (0x7F), becomes "%" plus two
// uppercase hex digits.
TEST(ApsPaths, PercentEncodingKeepsOnlyUnreservedCharacters) {
  EXPECT_EQ(percent_encode("urn:a/b"), "urn%3Aa%2Fb");
  EXPECT_EQ(percent_encode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(percent_encode("a b?c=d#e%f"), "a%20b%3Fc%3Dd%23e%25f");
  EXPECT_EQ(percent_encode("é"), "%C3%A9");
  EXPECT_EQ(percent_encode("+*'!()@$,;\x7F"), "%2B%2A%27%21%28%29%40%24%2C%3B%7F");
}

TEST(ApsPaths, ListSegmentsKeepColonsButCannotLeaveTheirSegment) {
  // Only what could end a segment or climb out of it is escaped: "/", "?", "#", "%", whitespace,
  // backslash and control bytes. A segment that is exactly "." or ".." has every dot escaped,
  // because a server would read it as a directory step, while "..." is an ordinary name.
  const std::pair<std::string, std::string> cases[] = {
      {"urn:a:b", "urn:a:b"},
      {"b.c2960674-2d1e", "b.c2960674-2d1e"},
      {"urn:adsk.wipprod:fs.folder:co.x=y", "urn:adsk.wipprod:fs.folder:co.x=y"},
      {"../../oss", "..%2F..%2Foss"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"a?b#c", "a%3Fb%23c"},
      {"50%", "50%25"},
      {"a b\tc\nd", "a%20b%09c%0Ad"},
      {"a\\b", "a%5Cb"},
      // Everything else stays as written, even where a URL would escape it.
      {"é\x80", "é\x80"},
      {"a\x7F\x01", "a%7F%01"},
      {"{x}|^`<>\"+@!$&'()*,;", "{x}|^`<>\"+@!$&'()*,;"},
      {"...", "..."},
  };
  // Streaming the id after a failed comparison names the case that broke.
  for (const auto& [id, segment] : cases) EXPECT_EQ(list_path_segment(id), segment) << id;
}

// Absolute, root-relative, relative, query-only and scheme-relative links all come back absolute,
// with any fragment dropped and dot segments removed. A query-only link keeps the carrying page's
// path, while the relative "data/v1/a" lands under the origin's root.
TEST(ApsPaths, NextLinksResolveAgainstThePageThatCarriedThem) {
  const std::string origin = "http://127.0.0.1:8080";
  const std::string page = origin + "/data/v1/projects/b.p/folders/urn:f/contents?page%5Bnumber%5D=3";
  const std::pair<std::string, std::string> cases[] = {
      {"http://127.0.0.1:8080/data/v1/a?page%5Bnumber%5D=2",
       "http://127.0.0.1:8080/data/v1/a?page%5Bnumber%5D=2"},
      {"http://127.0.0.1:8080/data/v1/a?p=1#top", "http://127.0.0.1:8080/data/v1/a?p=1"},
      {"/data/v1/a?p=1", "http://127.0.0.1:8080/data/v1/a?p=1"},
      {"data/v1/a?p=1", "http://127.0.0.1:8080/data/v1/a?p=1"},
      {"?page%5Bnumber%5D=4",
       "http://127.0.0.1:8080/data/v1/projects/b.p/folders/urn:f/contents?page%5Bnumber%5D=4"},
      {"//127.0.0.1:8080/data/v1/a", "http://127.0.0.1:8080/data/v1/a"},
      {"/data/v1/../v1/a", "http://127.0.0.1:8080/data/v1/a"},
  };
  for (const auto& [href, expected] : cases) {
    EXPECT_EQ(resolve_service_link(origin, page, href), expected) << href;
  }
  // The default port of the scheme is the same origin, written or not.
  EXPECT_EQ(resolve_service_link("https://developer.api.autodesk.com",
                                 "https://developer.api.autodesk.com/project/v1/hubs/h/projects",
                                 "https://developer.api.autodesk.com:443/project/v1/hubs/h/"
                                 "projects?page%5Bnumber%5D=1"),
            "https://developer.api.autodesk.com:443/project/v1/hubs/h/projects?page%5Bnumber%5D=1");
}

// A different scheme, host or port, a port above 65535, or a user part each make the link foreign.
// Each refusal is an RpcError with the internal-error code whose message names the expected
// origin.
TEST(ApsPaths, NextLinksToAnotherOriginAreRefused) {
  const std::string origin = "https://developer.api.autodesk.com";
  const std::string page = origin + "/project/v1/hubs/h/projects";
  for (const char* href : {
           "https://x.example/project/v1/hubs/h/projects?page%5Bnumber%5D=1",  // host
           "http://developer.api.autodesk.com/project/v1/hubs/h/projects",     // scheme
           "https://developer.api.autodesk.com:8443/project/v1/hubs/h/projects",  // port
           "https://developer.api.autodesk.com:99999/project/v1/hubs/h/projects",
           "//x.example/project/v1/hubs/h/projects",
           "https://user@developer.api.autodesk.com/project/v1/hubs/h/projects",
       }) {
    try {
      resolve_service_link(origin, page, href);
      // ADD_FAILURE records the case without ending the loop, so the remaining hrefs are still
      // checked.
      ADD_FAILURE() << href;
    } catch (const RpcError& e) {
      EXPECT_EQ(e.code, JSONRPC_INTERNAL_ERROR);
      EXPECT_NE(e.message.find("not to the APS API at https://developer.api.autodesk.com"),
                std::string::npos)
          << e.message;
    }
  }
  // A link that cannot be parsed at all raises MalformedAnswerError instead of the foreign-origin
  // RpcError.
  EXPECT_THROW(resolve_service_link(origin, page, "https://[bad/x"), MalformedAnswerError);
}

// Only the first slash after "urn:adsk.objects:os.object:" splits the id, so "bucket/dir/file.ifc"
// gives bucket "bucket" and the object key "dir/file.ifc" with its inner slash kept.
TEST(ApsStorageId, SplitsAtTheFirstSlashAfterThePrefix) {
  const auto [bucket, object] =
      parse_storage_id("urn:adsk.objects:os.object:bucket/dir/file.ifc");
  EXPECT_EQ(bucket, "bucket");
  EXPECT_EQ(object, "dir/file.ifc");
}

// With the exact, case-sensitive prefix, a missing slash, an empty bucket or an empty key is
// "Malformed". Any other prefix, including the empty id, is "Unsupported". The message quotes the
// id.
TEST(ApsStorageId, RefusesMalformedAndForeignIdentifiers) {
  const std::pair<std::string, std::string> cases[] = {
      {"urn:adsk.objects:os.object:bucket", "Malformed"},
      {"urn:adsk.objects:os.object:/file", "Malformed"},
      {"urn:adsk.objects:os.object:bucket/", "Malformed"},
      {"URN:adsk.objects:os.object:bucket/file", "Unsupported"},
      {"", "Unsupported"},
  };
  for (const auto& [id, kind] : cases) {
    try {
      parse_storage_id(id);
      ADD_FAILURE() << id;
    } catch (const RpcError& e) {
      EXPECT_EQ(e.code, JSONRPC_INTERNAL_ERROR);
      EXPECT_EQ(e.message, kind + " storage identifier '" + id + "'.");
    }
  }
}

// A recognised hub extension type decides first: in the fifth case a bim360 Account wins over its
// "a." hub id. Without one, an "a." hub or project id gives the core types and a "b." id the
// bim360 types. If nothing decides, as with the unknown extension, the result is bim360.
TEST(ApsRecords, FileTypesFollowTheHub) {
  struct Case {
    ApsUploads::HubHint hub;
    std::string project_id;
    // True expects the core item and version types; false expects the bim360 ones.
    bool core;
  };
  const std::vector<Case> cases = {
      {{"a.ZXhhbXBsZTp3aXAxZnFhYXV0b2Rlc2sxNjE", ""}, "a.cGVyc29uYWw6d2lw", true},
      {{"b.5e1d0a7c", ""}, "b.8f4c2e91", false},
      {{"", "hubs:autodesk.core:Hub"}, "b.8f4c2e91", true},
      {{"", "hubs:autodesk.a360:PersonalHub"}, "", true},
      {{"a.team", "hubs:autodesk.bim360:Account"}, "a.project", false},
      // Without the hub, the project's prefix tells; without either, the bim360 types.
      {{}, "a.cGVyc29uYWw6d2lw", true},
      {{}, "b.8f4c2e91", false},
      {{"hub", "hubs:example:Unknown"}, "project", false},
  };
  for (const Case& c : cases) {
    // The trace joins the hub id, extension type and project id, so a failing case can be
    // identified.
    SCOPED_TRACE(c.hub.id + " " + c.hub.extension_type + " " + c.project_id);
    const ApsUploads::FileTypes types = ApsUploads::file_types_for(c.hub, c.project_id);
    EXPECT_EQ(types.item, c.core ? "items:autodesk.core:File" : "items:autodesk.bim360:File");
    EXPECT_EQ(types.version,
              c.core ? "versions:autodesk.core:File" : "versions:autodesk.bim360:File");
  }
}

}  // namespace
}  // namespace ferntide
