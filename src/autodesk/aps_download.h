// The object storage downloads of the cloud client: a stored object fetched through its signed
// URLs into a file that takes its name only when complete.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "autodesk/aps_session.h"

namespace ferntide {

class DownloadResume;

class ApsDownloads {
 public:
  // The calling thread reports progress as soon as it wakes after this many more bytes were
  // written, and between those at least every ReportPace::TICK while the transfer runs (and
  // once at the end): curl hands over about 16 KiB at a time, and a report per piece would
  // repaint the window 66,000 times per GiB.
  static constexpr std::size_t DOWNLOAD_REPORT_BYTES = 1 << 20;

  // Downloads through `session`, which outlives this.
  explicit ApsDownloads(ApsSession& session)
      : session_(session),
        options_(session.transfer_options()),
        http_(session.http()),
        transport_(session.transport()) {}
  ApsDownloads(const ApsDownloads&) = delete;
  ApsDownloads& operator=(const ApsDownloads&) = delete;

  // Fetches the stored object into `destination` (its directory must exist). The bytes go to a
  // temporary name beside it that takes the final name only when complete, so a transfer that
  // breaks off never leaves a file at `destination`. Progress names the destination's file name.
  // When the signed answer names the object's `sha1`, a file whose SHA-1 differs is refused
  // like a broken transfer ("Downloaded file '{name}' does not match the service's checksum.").
  // Such an object (with its size) is also resumable: a download that breaks off keeps its
  // bytes beside the destination (resumable_sibling) for a day, and the next download of the
  // same object fetches only the byte ranges missing there; one the progress callback or the
  // session's call stop ends (the user's Cancel) keeps nothing. A partial that another live process writes is left
  // to it, and this download goes to a temporary of its own.
  // A full disk is NoSpaceError naming the destination's folder and the object's size.
  void download_storage_to_file(const std::string& storage_id,
                                const std::filesystem::path& destination,
                                const ApsProgress& progress = {});

  // Whether an object of `size` bytes comes over several connections at once, in byte ranges
  // (or the ranges the service lists for an object stored in chunks): from
  // TransferOptions::parallel_download_min_bytes, with more than one connection. It does when
  // the transport can make more connections and the server answers a Range request with 206;
  // otherwise in one stream. A try that breaks off resumes from the byte it reached.
  bool comes_in_ranges(std::int64_t size) const {
    return options_.connections > 1 && size >= options_.parallel_download_min_bytes;
  }
  // Ranges at once are cut into rounds of one range per connection, each range at most
  // TransferOptions::download_stretch_bytes long: the SHA-1 is taken in order as the ranges
  // before land, and only the last round's bytes are read back at the end.

 private:
  ApsSession& session_;
  // The session's settings, client and transport, which every transfer uses.
  const ApsSession::TransferOptions& options_;
  HttpClient& http_;
  const std::shared_ptr<HttpTransport>& transport_;

  // The signed download answer: one URL, or URLs for byte ranges that cover the object.
  struct SignedDownload;
  SignedDownload get_signed_download_url(const std::string& bucket_key,
                                         const std::string& object_key);
  // Streams the signed URLs' bodies (no credentials) into `destination`; `fresh` asks for the
  // signed URLs again when they expired meanwhile.
  // With `resume`, the bytes go to its partial and only the ranges it lacks are fetched.
  void download_to_file(const SignedDownload& download,
                        const std::function<SignedDownload()>& fresh,
                        const std::filesystem::path& destination, const ApsProgress& progress,
                        DownloadResume* resume = nullptr);
  class Download;
};

}  // namespace ferntide
