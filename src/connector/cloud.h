// What the connector asks of the cloud: the sign-in, the reads, one download, one upload, and
// more connections beside the first for a batch. The program's cloud client stands behind it
// (ApsCloud); tests hand in a fake that keeps items and bytes in memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "autodesk/aps_session.h"
#include "autodesk/aps_upload.h"
#include "autodesk/records.h"

namespace ferntide {

class CallStop;

// One file sent up as a new version (or a new item) of a folder.
struct UploadRequest {
  std::string project_id, folder_id;
  std::filesystem::path local;
  std::string name;  // the item's name; blank: the local file's
  ApsUploads::HubHint hub;
  ApsProgress progress;
  // Gets the bytes as they are read for sending (a copy made without reading the file again).
  ApsUploads::PartSink sink;
  // Runs once every byte is stored, before the version is made: what it throws ends the upload
  // with nothing made in the cloud.
  std::function<void()> before_create;
  // Where an interrupted upload leaves the record that lets the next one resume; empty: none.
  std::filesystem::path records;
};

class Cloud {
 public:
  using ExtensionFilter = std::function<bool(const EntryRecord& entry)>;

  virtual ~Cloud() = default;

  // Makes sure of a valid sign-in on this thread: a browser sign-in it needs runs here, so
  // that the connections beside this one find a token they can use.
  virtual void ensure_signed_in() = 0;

  // Sorted lists, as the browse dialog shows them.
  virtual std::vector<HubRecord> list_hubs() = 0;
  virtual std::vector<ProjectRecord> list_projects(const std::string& hub_id) = 0;
  virtual std::vector<EntryRecord> list_top_folders(const std::string& hub_id,
                                                    const std::string& project_id) = 0;
  // No `object_types`: every type; `extension_filter` applies to items only.
  virtual std::vector<EntryRecord> list_folder_contents(
      const std::string& project_id, const std::string& folder_id,
      const std::vector<std::string>& object_types, const ExtensionFilter& extension_filter) = 0;
  // The same listing page by page, sorted within each page: each page reaches `page` before the
  // next is asked for, and a throw from `page` ends the listing. By default one page of all.
  using FolderPage = std::function<void(std::vector<EntryRecord> entries, bool more)>;
  virtual void list_folder_pages(const std::string& project_id, const std::string& folder_id,
                                 const std::vector<std::string>& object_types,
                                 const ExtensionFilter& extension_filter, const FolderPage& page) {
    page(list_folder_contents(project_id, folder_id, object_types, extension_filter), false);
  }
  // The item with its tip version.
  virtual ItemRecord get_item(const std::string& project_id, const std::string& item_id) = 0;
  // From now on a read ends with a failure once `stopped` says true (none: never). Set while
  // no read runs.
  virtual void stop_reads_when(std::function<bool()> stopped) = 0;

  // The stored object into `destination`, which takes its name only when complete.
  virtual void download(const std::string& storage_id, const std::filesystem::path& destination,
                        const ApsProgress& progress) = 0;
  // Whether an object of `size` bytes comes in ranges over several connections: such a
  // download has the connections of a whole transfer, and a batch gives it its own turn.
  virtual bool downloads_in_ranges(std::int64_t size) const = 0;

  // The file as a new version of the folder's item of that name, or as a new item.
  virtual VersionRecord upload(const UploadRequest& request) = 0;

  // Transfers at once, as the user set it.
  virtual int connections() const = 0;
  // Another connection of the same sign-in and settings, for a thread beside this one; none
  // when no other can be made.
  virtual std::unique_ptr<Cloud> another() const = 0;
  // Tells this cloud's connections from another's; never reused within the process.
  virtual std::uint64_t serial() const = 0;
  // The stop of the call served from now on (none: never stopped): every request and wait
  // ends once it is set. Set while nothing runs; `stop` outlives its use here.
  virtual void use_stop(const CallStop* stop) = 0;
  virtual const CallStop* call_stop() const = 0;
};

}  // namespace ferntide
