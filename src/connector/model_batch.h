// Several models pulled at once: the entries of one pull_models (or of one pick of models) are
// looked up and fetched side by side over a few connections that stay open between batches,
// while the calling thread hands out their outcomes in the order of the entries and keeps the
// progress window served.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "connector/cloud.h"
#include "common/json.h"
#include "connector/item_ref.h"
#include "connector/steps.h"
#include "connector/ui_port.h"

namespace ferntide {

// The clients of a batch's workers, each over a connection of its own. Kept between batches so
// that the connections stay open; made again for another session client.
class BatchClients {
 public:
  // Up to `count` connections beside `cloud`; fewer, or none, when it cannot make them.
  std::vector<Cloud*> take(Cloud& cloud, int count);
  // Drops them (before the session client they were made from goes).
  void clear();

 private:
  std::uint64_t made_from_ = 0;  // the serial of the session they are siblings of
  std::vector<std::unique_ptr<Cloud>> clients_;
};

// What became of one entry: the model, none for a hidden item, or the failure.
struct BatchOutcome {
  std::optional<FetchedModel> model;
  std::exception_ptr error;
};

// An entry's item and the name to fall back on; throws for an entry that is not one. Called on
// the workers' threads.
using BatchEntry = std::function<std::pair<ItemRef, Json>(int index)>;
// Takes each entry's outcome on the calling thread, in the order of the entries, as soon as the
// entries before it have theirs; what it throws ends the batch.
using BatchSettle = std::function<void(int index, const BatchOutcome& outcome)>;

// Fetches `total` entries into the model cache. The look-ups and downloads run on as many workers
// as the transfer setting (parallel_connections) allows, each over a connection of its own (one
// at a time, on this thread, when `cloud` cannot make connections beside itself); the look-ups come
// first, so that the whole batch's size is known before the first byte, and a worker with no
// look-up left downloads what they found; a version asked for twice is downloaded once, and objects the cloud downloads in ranges come one at a
// time, small ones beside them. The workers only count bytes: this thread reports into `window`
// whenever something moved and at least every 100 ms: "Looking up the models ({k}/{total})",
// then "Downloading {name} ({i}/{total})" naming an entry that is moving, with the bytes of the
// whole batch, the rate and time left, and, once every entry is looked up (the whole batch's size
// is then known: before the first byte unless a look-up is slow), one percent over the whole batch that never goes back and
// reaches 100 only once every entry is settled; `idle_message` while no download has
// begun. The call's stop (Cancel), or a throw of `settle`, sets the batch's stop, which ends
// every request and wait of the workers at once (before a download's first byte too), removes
// their partial files and passes on.
void pull_model_batch(Cloud& cloud, BatchClients& clients, ProgressScope& window,
                      const std::string& idle_message, int total, const BatchEntry& entry,
                      const BatchSettle& settle);

}  // namespace ferntide
