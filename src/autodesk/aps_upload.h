// The uploads of the cloud client: a local file stored in parts through signed URLs, then made
// a new version of the folder's item of its name, or a new item.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "autodesk/aps_reads.h"
#include "autodesk/aps_session.h"
#include "autodesk/records.h"

namespace ferntide {

class UploadResume;

class ApsUploads {
 public:
  // Uploads through `session`, finding targets and reading versions back through `reads`;
  // both outlive this.
  ApsUploads(ApsSession& session, ApsReads& reads)
      : session_(session),
        reads_(reads),
        options_(session.transfer_options()),
        http_(session.http()) {}
  ApsUploads(const ApsUploads&) = delete;
  ApsUploads& operator=(const ApsUploads&) = delete;

  // Bytes per uploaded part, and signed URLs asked for at once.
  static constexpr std::uint64_t UPLOAD_PART_SIZE = 5242880;
  static constexpr std::uint64_t UPLOAD_URLS_PER_REQUEST = 5;
  // Object storage takes at most this many parts of one object.
  static constexpr std::uint64_t MAX_UPLOAD_PARTS = 10000;

  // How a file of `size` bytes is cut: 5 MiB parts while 10,000 of them hold it, else the
  // smallest whole number of MiB that does; at least one part, an empty one for an empty file.
  struct PartPlan {
    std::uint64_t part_size = UPLOAD_PART_SIZE;
    std::uint64_t parts = 1;
  };
  static PartPlan plan_parts(std::uint64_t size);

  // Gets each part's bytes as they are read for sending, at their offset in the file, so that
  // a copy of the file can be made without reading it again. Called from the transfer threads,
  // possibly at once and in any order of offsets; a part may come twice (same bytes) when it
  // is sent again.
  using PartSink = std::function<void(std::uint64_t offset, std::string_view bytes)>;

  // What a caller knows of the hub that holds the target folder; either member may be empty.
  struct HubHint {
    std::string id;              // "b." for BIM 360 and ACC, "a." for personal and team hubs
    std::string extension_type;  // from a hub listing, e.g. "hubs:autodesk.core:Hub"
  };
  // Extension types of a created item and of a created version.
  struct FileTypes {
    std::string item, version;
  };
  // BIM 360 and ACC hubs take the bim360 file types; personal and team hubs refuse them and
  // take "items:autodesk.core:File" / "versions:autodesk.core:File".
  // Decided by the hub's extension type when known, else by its id's prefix, else by the
  // project id's (projects carry their hub's prefix); bim360 when nothing tells.
  static FileTypes file_types_for(const HubHint& hub, const std::string& project_id);

  // Puts the file into the folder under `display_name` (blank: the local file's name): a new
  // version of the folder's item of that name, compared ignoring case with each item's display
  // name and its tip's display name and name, or else a new item. Up to `connections` parts
  // are in flight at once, each read into a buffer of its own, so memory does not grow with
  // the file; the upload is completed only once every part arrived, and the first failure
  // stops the other parts and passes unchanged, as does the session's call stop (the window's
  // Cancel), which also ends the parts in flight at once.
  // Progress names the local file and counts the bytes the store has taken: those of the parts
  // it confirmed, and of those under way what was sent, short of each part's end (never going
  // back), so that 100 % comes only once the last part is confirmed. It reports from the calling
  // thread at least every ReportPace::TICK while the parts go and after each part, in the phase
  // `starting` until the first byte moves, then `transferring` with the parts confirmed,
  // `finishing` before the store assembles the parts and `creating` before the version is made.
  // Where the create answer leaves out the version number, the version fields of the record
  // come from reading the new version back.
  // `before_create` runs once every byte is stored and completed, before the version or item
  // is made: what it throws ends the upload with nothing made (the commit point of a push).
  // A create (storage, completion, version, item) that ends without a clear answer (none at
  // all, or a 5xx) is looked up before anything else, and repeated under the retry policy only
  // when the service did not act on it: one upload never makes two versions.
  // With a folder for upload records (keep_upload_records_in), a push that is interrupted
  // leaves a record there, and the next push of the same unchanged file to the same target,
  // while the upload key lives, sends only the parts the service did not acknowledge; one
  // killed after asking for its create answers the version the item's tip holds with its
  // object. A record that does not match, or a key the service refuses, starts afresh.
  VersionRecord upload_file_to_folder(const std::string& project_id, const std::string& folder_id,
                             const std::filesystem::path& local_path,
                             const std::optional<std::string>& display_name = {},
                             const ApsProgress& progress = {}, const HubHint& hub = {},
                             const PartSink& sink = {},
                             const std::function<void()>& before_create = {});

  // Where pushes keep the records that let an interrupted one resume; none: not kept.
  void keep_upload_records_in(std::filesystem::path folder) { upload_records_ = std::move(folder); }

 private:
  // The storage identifier of a new object in the folder.
  std::string create_storage(const std::string& project_id, const std::string& folder_id,
                             const std::string& file_name);
  class Upload;
  // Sends the file in planned parts through batches of signed URLs, then completes the upload.
  // With `resume`, the parts it acknowledged are not sent again, and each part acknowledged
  // now is recorded.
  void upload_local_file_to_oss(const std::string& bucket_key, const std::string& object_key,
                                const std::filesystem::path& local_path,
                                const ApsProgress& progress, const PartSink& sink,
                                UploadResume* resume = nullptr);
  // `upload_key` null or blank: none sent.
  Json get_signed_upload_urls(const std::string& bucket_key, const std::string& object_key,
                              const Json& upload_key, std::uint64_t first_part,
                              std::uint64_t parts);
  void complete_signed_upload(const std::string& bucket_key, const std::string& object_key,
                              const Json& upload_key);
  VersionRecord create_version(const std::string& project_id, const std::string& item_id,
                      const std::string& file_name, const std::string& storage_id,
                      const FileTypes& types);
  VersionRecord create_item(const std::string& project_id, const std::string& folder_id,
                   const std::string& file_name, const std::string& storage_id,
                   const FileTypes& types);
  // A create that ended without telling whether the service acted on it: `error` is what the
  // upload fails with when it did not and no try is left.
  struct UnclearCreate {
    std::exception_ptr error;
    std::optional<std::string> retry_after;
  };
  // Authorised POST of a JSON:API document that creates something, the `what` of messages
  // ("version create"); an unclear end is thrown as UnclearCreate (send_create), and so is an
  // answer that does not parse.
  Json post_json(const std::string& url, const Json& payload, const std::string& what);
  // An answer to a create that came but cannot be read (cut off, not JSON, lacking what it must
  // hold): the service may well have acted, so it is unclear like a lost one.
  [[noreturn]] static void unclear_answer(const std::string& what, const std::exception& e);
  // POST of a create's body. An end that leaves open whether the service acted on it (no
  // answer, or a 5xx once the client's own repetitions are spent) is thrown as UnclearCreate;
  // any other answer is returned.
  HttpResponse send_create(const std::string& url, const std::string& body,
                           const std::string& content_type, const HttpFields& headers = {});
  // Runs `create` until it gives a result. After an unclear end, `made` is asked first whether
  // the service acted anyway (its result then stands; none: it did not), and only then is the
  // create repeated, as the retry policy allows. A failing `made` fails the upload with the
  // create's own error: repeating blind could make a second version.
  template <class Result>
  Result create_once(const std::function<Result()>& create,
                     const std::function<std::optional<Result>()>& made);
  // Whether the stored object is complete (its details can be read): the completion happened.
  bool object_completed(const std::string& bucket_key, const std::string& object_key);
  // The version that the item's tip is, when the tip holds `storage_id`: the version an unclear
  // create made.
  std::optional<VersionRecord> version_holding(const std::string& project_id,
                                               const std::string& item_id,
                                               const std::string& file_name,
                                               const std::string& storage_id);
  // Fills the version fields of `record` from a read of its version; a failed read leaves the
  // record as the create answer made it (the version exists either way).
  void read_back_version(const std::string& project_id, VersionRecord& record);
  // The same from the item's tip, for a new-item answer that named no version.
  void read_back_tip(const std::string& project_id, VersionRecord& record);
  // A client for a part thread (ApsSession::worker_client).
  std::optional<HttpClient> worker_client(RetryPolicy retry) const {
    return session_.worker_client(std::move(retry));
  }

  ApsSession& session_;
  ApsReads& reads_;
  // The session's settings and client, which every upload uses.
  const ApsSession::TransferOptions& options_;
  HttpClient& http_;
  std::filesystem::path upload_records_;
};

}  // namespace ferntide
