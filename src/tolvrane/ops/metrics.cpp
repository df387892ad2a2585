/*
 * Counts what the server does and turns the counts into Prometheus text when asked. There are two
 * stores: a RequestCounts for each thread that counts requests, which that thread alone writes,
 * and one Registry for the process, made of atomics plus two maps behind a mutex. The count, set,
 * add and observe functions at the end write to these stores, and render adds the threads' counts
 * together, builds the metric families with the add helpers and serializes them. Both stores come
 * into being on first use, so nothing has to be set up; only the cluster families wait for
 * enableClusterMetrics. Reading resets nothing, and since counting goes on meanwhile, one output
 * is not a snapshot of a single instant.
 */
#include "tolvrane/ops/metrics.hpp"

#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace tolvrane::metrics {

namespace {

using Count = std::atomic<uint64_t>;
// One slot for each status from 0 to 599. Callers reach the slots through statusIndex, which keeps
// the index in this range, so the arrays of this size need no check of their own.
constexpr int kStatuses = 600;

// Adds to a count that only the calling thread writes: a plain load and
// store, where a read-modify-write would lock the bus.
void addOwn(Count& count, uint64_t n = 1) {
    // Two threads doing this on the same count could both load 5 and both store 6, and one event
    // would be lost. The count is atomic all the same because render may load it from another
    // thread. Relaxed order is enough, as no other data is reached through the value.
    count.store(count.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

// A histogram with fixed buckets, all atomics; the sum is kept in microseconds.
template <size_t N>
struct Histogram {
    // Upper bounds in seconds, in ascending order: bucket stops at the first bound not exceeded,
    // and metric builds its running totals in the same order, so an unsorted list would give wrong
    // buckets.
    std::array<double, N> bounds;
    // Each slot holds only what fell into that bucket, not yet the running total that Prometheus
    // expects. The extra slot at N takes what lies above the last bound.
    std::array<Count, N + 1> counts{};
    Count sumMicros{0};

    size_t bucket(double seconds) const {
        // A value equal to a bound belongs to that bound's bucket, as the Prometheus "le" label
        // has it. With the upstream bounds, 0.005 exceeds 0.001 and 0.0025 but not 0.005, so the
        // index is 2; 12 seconds exceeds all twelve bounds and gives 12, the extra slot.
        size_t i = 0;
        while (i < N && seconds > bounds[i]) ++i;
        return i;
    }
    void observe(double seconds) {
        counts[bucket(seconds)].fetch_add(1, std::memory_order_relaxed);
        // The cast drops what is below a microsecond: 0.0123456 s adds 12345. The time must not be
        // negative, because converting a value such as -1e6 to an unsigned type is undefined.
        sumMicros.fetch_add(static_cast<uint64_t>(seconds * 1e6), std::memory_order_relaxed);
    }
    // By the one thread that writes this histogram.
    void observeOwn(double seconds) {
        // The slot and the sum are two separate stores, so a reader in between can see the event
        // in its bucket before its time is in the sum.
        addOwn(counts[bucket(seconds)]);
        addOwn(sumMicros, static_cast<uint64_t>(seconds * 1e6));
    }
    // Bounds are neither added nor compared, so both sides must have the same ones. That holds for
    // the upstream latencies, the histogram summed here, whose bounds come from one initializer in
    // RequestCounts. The values are added to what the total already holds.
    void addTo(Histogram& total) const {
        for (size_t i = 0; i <= N; ++i)
            total.counts[i].fetch_add(counts[i].load(std::memory_order_relaxed),
                                      std::memory_order_relaxed);
        total.sumMicros.fetch_add(sumMicros.load(std::memory_order_relaxed),
                                  std::memory_order_relaxed);
    }

    prometheus::ClientMetric metric(const prometheus::ClientMetric::Label& label = {}) const {
        prometheus::ClientMetric m;
        if (!label.name.empty()) m.label.push_back(label);
        // Prometheus buckets include all smaller ones. With 2 in the first slot, 3 in the second,
        // 1 in the extra slot and zeros between, the buckets read 2, 5, 5 and so on, and the
        // infinite one reads 6.
        uint64_t cumulative = 0;
        for (size_t i = 0; i < N; ++i) {
            cumulative += counts[i].load(std::memory_order_relaxed);
            m.histogram.bucket.push_back({cumulative, bounds[i]});
        }
        cumulative += counts[N].load(std::memory_order_relaxed);
        m.histogram.bucket.push_back({cumulative, std::numeric_limits<double>::infinity()});
        // Taken from the running total instead of a counter of its own, so it equals the infinite
        // bucket even if another thread observes during the loop. The sum is loaded afterwards and
        // may already hold a time that the buckets miss.
        m.histogram.sample_count = cumulative;
        m.histogram.sample_sum =
            static_cast<double>(sumMicros.load(std::memory_order_relaxed)) / 1e6;
        return m;
    }
};

// The counts of every request, kept by each thread that answers requests (an
// event loop) for itself, so that counting touches no cache line of another
// core; the metrics add them up when they are read.
struct RequestCounts {
    // Indexed by AnsweredBy, then by status. Each kind has all 600 slots, 4800 bytes at 8 bytes a
    // count, in every counting thread: the price of counting by plain index, with no lookup and no
    // lock.
    std::array<std::array<Count, kStatuses>, kAnsweredByKinds> requests{};
    Count upstreamErrors{0};
    std::array<Count, 3> clientClosed{};  // by ClientLeft
    Histogram<12> upstreamLatency{
        {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 10}};
    Count exportAnswers{0};

    // Only reads this object, so its thread may go on counting during the walk; an event that
    // comes too late for this sum is in the next. A field added to the struct must be added here
    // as well, or it would stay at zero in the metrics.
    void addTo(RequestCounts& total) const {
        for (size_t by = 0; by < requests.size(); ++by) {
            for (int status = 0; status < kStatuses; ++status) {
                // A slot at zero costs one load and spares the atomic addition, which matters
                // across 600 statuses for each kind and thread.
                if (uint64_t n = requests[by][status].load(std::memory_order_relaxed))
                    total.requests[by][status].fetch_add(n, std::memory_order_relaxed);
            }
        }
        total.upstreamErrors.fetch_add(upstreamErrors.load(std::memory_order_relaxed),
                                       std::memory_order_relaxed);
        for (size_t stage = 0; stage < clientClosed.size(); ++stage)
            total.clientClosed[stage].fetch_add(clientClosed[stage].load(std::memory_order_relaxed),
                                                std::memory_order_relaxed);
        upstreamLatency.addTo(total.upstreamLatency);
        total.exportAnswers.fetch_add(exportAnswers.load(std::memory_order_relaxed),
                                      std::memory_order_relaxed);
    }
};

// Every thread's request counts, and those of the threads that have ended.
struct RequestCountShards {
    // Guards the list and the ended counts. It is taken when a thread counts for the first time,
    // when that thread ends and when the metrics are read, not for each request.
    std::mutex mutex;
    // Not owned: each points into a thread's ThreadRequestCounts, whose destructor takes it off
    // the list before the counts go away.
    std::vector<const RequestCounts*> live;
    RequestCounts ended;

    // The sum of all of them now.
    std::unique_ptr<RequestCounts> total() {
        // Made before the lock is taken, so that threads starting or ending do not wait for the
        // allocation and the zeroing. The heap spares the caller's stack an object of many
        // kilobytes.
        auto sum = std::make_unique<RequestCounts>();
        // One lock spans both steps. If a thread could end after the ended counts were read and
        // before the list was walked, its counts would be in neither part and the totals would
        // drop for one reading.
        std::lock_guard lock(mutex);
        ended.addTo(*sum);
        for (const RequestCounts* counts : live) counts->addTo(*sum);
        return sum;
    }
};

RequestCountShards& requestCountShards() {
    // Has to outlive every thread that counts, since their destructors lock its mutex. The main
    // thread's thread_local objects are destroyed before statics; other counting threads must have
    // ended before the process destroys its statics.
    static RequestCountShards shards;
    return shards;
}

// This thread's request counts, listed while the thread lives.
class ThreadRequestCounts {
  public:
    ThreadRequestCounts() {
        RequestCountShards& shards = requestCountShards();
        std::lock_guard lock(shards.mutex);
        // From here on total may read the counts from other threads; they are already zeroed, as
        // members are initialized before the constructor's body runs.
        shards.live.push_back(&counts_);
    }
    ~ThreadRequestCounts() {
        RequestCountShards& shards = requestCountShards();
        std::lock_guard lock(shards.mutex);
        // Adding and delisting happen under the same lock, so a reader finds the counts in exactly
        // one of the two places. A thread that counted 40 requests leaves 40 behind in the ended
        // counts, and the counters never go backwards because a thread ended.
        counts_.addTo(shards.ended);
        std::erase(shards.live, &counts_);
    }
    // The list holds the address of counts_, which a copy would not have registered.
    ThreadRequestCounts(const ThreadRequestCounts&) = delete;
    ThreadRequestCounts& operator=(const ThreadRequestCounts&) = delete;

    RequestCounts& counts() { return counts_; }

  private:
    RequestCounts counts_;
};

RequestCounts& ownRequestCounts() {
    // The first call in a thread constructs the object and so takes the mutex once; later calls
    // only return the reference. The reference must not be handed to another thread, because
    // addOwn relies on a single writer.
    thread_local ThreadRequestCounts counts;
    return counts.counts();
}

// Shared by all threads, hence fetch_add in the functions that count here. Arrays indexed by an
// enum get their label names from lists further down, matched by position alone: reordering an
// enum without its list would put counts under the wrong label without any error.
struct Registry {
    std::array<Count, 2> firstFetches{};  // failed, ok
    std::array<Count, 3> firstFetchesRefused{};
    // Signed, and added to rather than set: addExportWaiters takes a negative delta when waiters
    // leave.
    std::array<std::atomic<long>, 2> exportWaiters{};  // requests, streams
    Count exportEvents{0};
    std::array<Count, 2> exportWaitsEnded{};  // by time (or a stop), by a change
    std::array<Count, 3> refreshes{};
    Histogram<10> refreshDuration{{0.01, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30}};
    std::array<Count, kStatuses> invalidations{};
    Count workspaces{0};
    std::atomic<bool> cluster{false};
    std::atomic<bool> redisConnected{false};
    std::array<Count, 2> clusterPublished{};  // by ClusterChannel
    std::array<Count, 2> clusterReceived{};
    std::array<Count, 5> clusterDropped{};
    Count notificationsLeft{0};
    std::array<Count, 2> downloads{};  // from the CMS, from a peer
    std::array<Count, 3> peerFetchFailures{};
    Count takeovers{0};
    Count accessLogBytes{0};
    Count accessLogFailures{0};
    Count accessLogDropped{0};
    // Cut by proxy.readHeaderTimeout before a request, in its header.
    std::array<Count, 2> headerTimeouts{};
    std::array<Count, 3> reloads{};  // ok, invalid, refused

    // Written on refreshes and notifications only, never on the request path.
    std::mutex slowMutex;
    // The last size of each workspace. Nothing here erases an entry, so a workspace once fetched
    // stays in the metrics until the process ends.
    std::map<std::string, double> exportSizes;
    std::map<std::pair<std::string, bool>, uint64_t> notifications;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

// Keeps any int usable as an index: 404 stays 404, while -1 and 600 both become 0 and show up in
// the metrics as status "0".
int statusIndex(int status) { return status >= 0 && status < kStatuses ? status : 0; }

prometheus::ClientMetric counter(double value,
                                 std::vector<prometheus::ClientMetric::Label> labels = {}) {
    prometheus::ClientMetric m;
    m.label = std::move(labels);
    m.counter.value = value;
    return m;
}

prometheus::ClientMetric gauge(double value,
                               std::vector<prometheus::ClientMetric::Label> labels = {}) {
    prometheus::ClientMetric m;
    m.label = std::move(labels);
    m.gauge.value = value;
    return m;
}

prometheus::MetricFamily family(std::string name, std::string help, prometheus::MetricType type,
                                std::vector<prometheus::ClientMetric> metrics) {
    return prometheus::MetricFamily{std::move(name), std::move(help), type, std::move(metrics)};
}

using Families = std::vector<prometheus::MetricFamily>;
using Labels = std::vector<prometheus::ClientMetric::Label>;
using prometheus::MetricType;

// Chosen over the double overload when a Count is passed, so callers need not load it themselves.
// A double holds whole numbers exactly up to 2^53, beyond which the last digits are rounded.
prometheus::ClientMetric counter(const Count& count, Labels labels = {}) {
    return counter(static_cast<double>(count.load()), std::move(labels));
}

// One counter per count, labelled with the name in the same place.
template <size_t N>
std::vector<prometheus::ClientMetric> counters(const std::array<Count, N>& counts,
                                               const char* label, const char* const (&names)[N]) {
    // Both parameters share N, so a list with one name too many or too few does not compile. The
    // order of the names is not checked.
    std::vector<prometheus::ClientMetric> metrics;
    for (size_t i = 0; i < N; ++i) metrics.push_back(counter(counts[i], {{label, names[i]}}));
    return metrics;
}

// The counts by status that are not zero, labelled with their status after
// the labels given.
void addByStatus(std::vector<prometheus::ClientMetric>& metrics,
                 const std::array<Count, kStatuses>& counts, const Labels& labels) {
    for (int status = 0; status < kStatuses; ++status) {
        uint64_t n = counts[status].load(std::memory_order_relaxed);
        // A status gets its series only once it has been counted. Otherwise each kind of answer
        // would put 600 lines into every output.
        if (n == 0) continue;
        Labels labelled = labels;
        labelled.push_back({"status", std::to_string(status)});
        metrics.push_back(counter(static_cast<double>(n), std::move(labelled)));
    }
}

// What answered the requests on the listener, and how the pass-through fared.
void addHttpAnswers(Families& families, const RequestCounts& answered) {
    std::vector<prometheus::ClientMetric> requests;
    // Turns each index back into its AnsweredBy, so the enum's values must run from 0 without gaps
    // up to kAnsweredByKinds. All kinds go into one family, told apart by the first label.
    for (size_t by = 0; by < kAnsweredByKinds; ++by)
        addByStatus(requests, answered.requests[by],
                    {{"answered_by", std::string(answeredByName(static_cast<AnsweredBy>(by)))}});
    families.push_back(family("tolvrane_http_requests_total",
                              "Requests answered on the proxy's listener, by what answered them "
                              "(as the access log names it) and status.",
                              MetricType::Counter, std::move(requests)));
    families.push_back(family("tolvrane_upstream_errors_total",
                              "Pass-through requests that failed to reach the upstream (502).",
                              MetricType::Counter, {counter(answered.upstreamErrors)}));
    families.push_back(family(
        "tolvrane_client_closed_requests_total",
        "Pass-through requests whose client went away before their answer "
        "was whole, by how far the exchange had come.",
        MetricType::Counter,
        counters(answered.clientClosed, "stage", {"request", "answer_head", "answer_body"})));
    families.push_back(
        family("tolvrane_upstream_latency_seconds",
               "Time from sending a pass-through request to the upstream's answer header.",
               MetricType::Histogram, {answered.upstreamLatency.metric()}));
}

// The export answers, the first fetches they made or were refused, and the
// requests and streams that wait for a new version.
void addExports(Families& families, const RequestCounts& answered, const Registry& r) {
    families.push_back(family("tolvrane_export_answers_total",
                              "Export answers streamed from the cache.", MetricType::Counter,
                              {counter(answered.exportAnswers)}));
    // Labelled by hand because the index is the bool passed to countFirstFetch: 1 is ok, 0 is
    // failed.
    families.push_back(
        family("tolvrane_export_first_fetches_total",
               "Exports fetched inside a request because the workspace was not cached.",
               MetricType::Counter,
               {counter(r.firstFetches[1], {{"outcome", "ok"}}),
                counter(r.firstFetches[0], {{"outcome", "failed"}})}));
    families.push_back(family("tolvrane_first_fetches_refused_total",
                              "First fetches refused because the workspace may not come into "
                              "the cache (cache.workspaces, cache.maxWorkspaces, name length).",
                              MetricType::Counter,
                              counters(r.firstFetchesRefused, "reason",
                                       {"name_too_long", "not_listed", "limit_reached"})));
    families.push_back(
        family("tolvrane_export_waiters",
               "Export requests waiting for a new version (Prefer: wait) and event streams open.",
               MetricType::Gauge,
               {gauge(static_cast<double>(r.exportWaiters[0].load()), {{"kind", "request"}}),
                gauge(static_cast<double>(r.exportWaiters[1].load()), {{"kind", "stream"}})}));
    families.push_back(family("tolvrane_export_events_total",
                              "Events sent on export event streams.", MetricType::Counter,
                              {counter(r.exportEvents)}));
    families.push_back(family("tolvrane_export_waits_total",
                              "Waits for a new export, by how they ended.", MetricType::Counter,
                              {counter(r.exportWaitsEnded[1], {{"ended_by", "change"}}),
                               counter(r.exportWaitsEnded[0], {{"ended_by", "time"}})}));
}

// The refreshes, the invalidations that ask for them, and the sizes they brought.
void addRefreshes(Families& families, Registry& r) {
    families.push_back(
        family("tolvrane_refreshes_total", "Export refreshes, by outcome.", MetricType::Counter,
               counters(r.refreshes, "outcome", {"changed", "unchanged", "failed"})));
    families.push_back(family("tolvrane_refresh_duration_seconds", "Duration of export refreshes.",
                              MetricType::Histogram, {r.refreshDuration.metric()}));
    std::vector<prometheus::ClientMetric> invalidations;
    addByStatus(invalidations, r.invalidations, {});
    families.push_back(family("tolvrane_invalidations_total",
                              "Invalidation requests, by answer status.", MetricType::Counter,
                              std::move(invalidations)));
    std::vector<prometheus::ClientMetric> sizes;
    {
        // Held only while the map is copied into metrics, so a refresh that reports its size does
        // not wait for the text to be serialized. Taking this lock is why the registry is not
        // const here.
        std::lock_guard lock(r.slowMutex);
        for (const auto& [workspace, bytes] : r.exportSizes)
            sizes.push_back(gauge(bytes, {{"workspace", workspace}}));
    }
    families.push_back(family("tolvrane_export_size_bytes",
                              "Size of the last export fetched, per workspace.", MetricType::Gauge,
                              std::move(sizes)));
}

void addNotifications(Families& families, Registry& r) {
    std::vector<prometheus::ClientMetric> notifications;
    {
        // The key is the channel type and the outcome, so one type gives up to two series, each
        // present only after its first notification. The map is sorted, which keeps their order
        // the same from one output to the next.
        std::lock_guard lock(r.slowMutex);
        for (const auto& [key, n] : r.notifications) {
            notifications.push_back(
                counter(static_cast<double>(n),
                        {{"channel_type", key.first}, {"outcome", key.second ? "ok" : "failed"}}));
        }
    }
    families.push_back(family("tolvrane_notifications_total",
                              "Notifications, by channel type and outcome.", MetricType::Counter,
                              std::move(notifications)));
}

void addAccessLog(Families& families, const Registry& r) {
    families.push_back(family("tolvrane_access_log_written_bytes_total",
                              "Bytes written to the access log.", MetricType::Counter,
                              {counter(r.accessLogBytes)}));
    families.push_back(family("tolvrane_access_log_write_failures_total",
                              "Writes to the access log that failed (they are retried).",
                              MetricType::Counter, {counter(r.accessLogFailures)}));
    families.push_back(family("tolvrane_access_log_dropped_lines_total",
                              "Access log lines dropped while the log could not be written.",
                              MetricType::Counter, {counter(r.accessLogDropped)}));
}

// The server's own running: connections cut waiting for a header, reloads of
// its configuration, the workspaces it keeps workers for.
void addServer(Families& families, const Registry& r) {
    families.push_back(family(
        "tolvrane_header_timeouts_total",
        "Connections closed by proxy.readHeaderTimeout, by how far their request had come.",
        MetricType::Counter, counters(r.headerTimeouts, "stage", {"before_request", "header"})));
    families.push_back(family("tolvrane_config_reloads_total",
                              "Reloads of the configuration, by outcome.", MetricType::Counter,
                              counters(r.reloads, "outcome", {"ok", "invalid", "refused"})));
    families.push_back(family("tolvrane_workspaces", "Workspaces with an invalidation worker.",
                              MetricType::Gauge,
                              {gauge(static_cast<double>(r.workspaces.load()))}));
}

// The group's Redis and the messages that went through it.
void addClusterMessages(Families& families, const Registry& r) {
    families.push_back(family("tolvrane_cluster_redis_connected",
                              "1 while the connection to the group's Redis is up.",
                              MetricType::Gauge, {gauge(r.redisConnected.load() ? 1 : 0)}));
    // In the order of ClusterChannel's values, which index both arrays below. Published and
    // received messages share one family, so a sum over it without the direction label adds the
    // two together.
    const char* channels[] = {"invalidations", "versions"};
    std::vector<prometheus::ClientMetric> messages;
    for (size_t i = 0; i < 2; ++i) {
        messages.push_back(
            counter(r.clusterPublished[i], {{"channel", channels[i]}, {"direction", "published"}}));
        messages.push_back(
            counter(r.clusterReceived[i], {{"channel", channels[i]}, {"direction", "received"}}));
    }
    families.push_back(family("tolvrane_cluster_messages_total",
                              "Messages published to and received from the group, by channel "
                              "(invalidations, announcements of versions).",
                              MetricType::Counter, std::move(messages)));
    families.push_back(family(
        "tolvrane_cluster_messages_dropped_total",
        "Invalidation messages of the group not acted on, by reason.", MetricType::Counter,
        counters(r.clusterDropped, "reason",
                 {"backlog_full", "queue_full", "invalid", "refused", "workspace_refused"})));
}

// What the group shares: notifications sent once, and the versions' downloads.
void addClusterDownloads(Families& families, const Registry& r) {
    families.push_back(family("tolvrane_cluster_notifications_left_total",
                              "Changed refreshes whose notifications another instance had sent.",
                              MetricType::Counter, {counter(r.notificationsLeft)}));
    families.push_back(
        family("tolvrane_cluster_downloads_total",
               "Exports put in place, by where their bytes came from (the CMS, another instance).",
               MetricType::Counter, counters(r.downloads, "source", {"cms", "peer"})));
    families.push_back(
        family("tolvrane_cluster_peer_fetch_failures_total",
               "Versions another instance could not give, by cause.", MetricType::Counter,
               counters(r.peerFetchFailures, "cause", {"unreachable", "refused", "mismatch"})));
    families.push_back(
        family("tolvrane_cluster_download_takeovers_total",
               "CMS downloads begun after the instance holding the lease went without announcing.",
               MetricType::Counter, {counter(r.takeovers)}));
}

}  // namespace

void countRequest(AnsweredBy answeredBy, int status) {
    // The status may be any number, but answeredBy is used as an index unchecked and must be one
    // of the kinds below kAnsweredByKinds.
    addOwn(ownRequestCounts().requests[static_cast<size_t>(answeredBy)][statusIndex(status)]);
}

void countUpstreamError() { addOwn(ownRequestCounts().upstreamErrors); }

void countClientClosedRequest(ClientLeft stage) {
    addOwn(ownRequestCounts().clientClosed[static_cast<size_t>(stage)]);
}

void observeUpstreamLatency(double seconds) {
    // Must run on a thread that may own request counts: the first call on any thread makes a full
    // set for it.
    ownRequestCounts().upstreamLatency.observeOwn(seconds);
}

void countExportAnswer() { addOwn(ownRequestCounts().exportAnswers); }

void countFirstFetch(bool ok) {
    registry().firstFetches[ok ? 1 : 0].fetch_add(1, std::memory_order_relaxed);
}

void countFirstFetchRefused(FirstFetchRefusal reason) {
    // The enum's value is the index, with no check: a new reason needs a larger array and another
    // name in addExports.
    registry().firstFetchesRefused[static_cast<size_t>(reason)].fetch_add(
        1, std::memory_order_relaxed);
}

void countRefresh(RefreshOutcome outcome, double seconds) {
    // The outcome and the duration are added one after the other, so a reading in between can show
    // one refresh more than the histogram holds. Failed refreshes are timed too, as the outcome
    // does not matter to observe.
    registry().refreshes[static_cast<size_t>(outcome)].fetch_add(1, std::memory_order_relaxed);
    registry().refreshDuration.observe(seconds);
}

void setExportSize(const std::string& workspace, double bytes) {
    std::lock_guard lock(registry().slowMutex);
    // Replaces the size before it, and adds the workspace if it is new.
    registry().exportSizes[workspace] = bytes;
}

void countInvalidation(int status) {
    registry().invalidations[statusIndex(status)].fetch_add(1, std::memory_order_relaxed);
}

void countNotification(const std::string& channelType, bool ok) {
    std::lock_guard lock(registry().slowMutex);
    // A key not yet in the map starts at zero, so the first notification of a channel type and
    // outcome makes it 1.
    ++registry().notifications[{channelType, ok}];
}

void addExportWaiters(long delta, WaiterKind kind) {
    // Only the sum of the deltas is kept, so each waiter added must be taken off again with the
    // same kind, or the gauge stays wrong for good.
    registry().exportWaiters[kind == WaiterKind::Stream ? 1 : 0].fetch_add(
        delta, std::memory_order_relaxed);
}

void countExportEvent() { registry().exportEvents.fetch_add(1, std::memory_order_relaxed); }

void countExportWaitEnded(bool changed) {
    registry().exportWaitsEnded[changed ? 1 : 0].fetch_add(1, std::memory_order_relaxed);
}

void countHeaderTimeout(HeaderTimeout stage) {
    registry().headerTimeouts[static_cast<size_t>(stage)].fetch_add(1, std::memory_order_relaxed);
}

void countAccessLogWritten(size_t bytes) {
    registry().accessLogBytes.fetch_add(bytes, std::memory_order_relaxed);
}

void countAccessLogWriteFailure() {
    registry().accessLogFailures.fetch_add(1, std::memory_order_relaxed);
}

void countAccessLogDropped(size_t lines) {
    registry().accessLogDropped.fetch_add(lines, std::memory_order_relaxed);
}

void countReload(ReloadOutcome outcome) {
    registry().reloads[static_cast<size_t>(outcome)].fetch_add(1, std::memory_order_relaxed);
}

// Stores the whole number given rather than a change to it, so the last caller wins.
void setWorkspaces(size_t count) { registry().workspaces.store(count, std::memory_order_relaxed); }

// Nothing here turns it off again. Cluster events counted before the call are not lost: they show
// once the families do.
void enableClusterMetrics() { registry().cluster.store(true); }

void setRedisConnected(bool connected) { registry().redisConnected.store(connected); }

void countClusterPublished(ClusterChannel channel) {
    registry().clusterPublished[static_cast<size_t>(channel)].fetch_add(1,
                                                                        std::memory_order_relaxed);
}

void countClusterReceived(ClusterChannel channel) {
    registry().clusterReceived[static_cast<size_t>(channel)].fetch_add(1,
                                                                       std::memory_order_relaxed);
}

void countClusterDropped(ClusterDrop reason) {
    registry().clusterDropped[static_cast<size_t>(reason)].fetch_add(1, std::memory_order_relaxed);
}

void countNotificationLeftToOther() {
    registry().notificationsLeft.fetch_add(1, std::memory_order_relaxed);
}

void countDownload(DownloadSource source) {
    registry().downloads[static_cast<size_t>(source)].fetch_add(1, std::memory_order_relaxed);
}

void countPeerFetchFailure(PeerFetchFailure cause) {
    registry().peerFetchFailures[static_cast<size_t>(cause)].fetch_add(1,
                                                                       std::memory_order_relaxed);
}

void countDownloadTakeover() { registry().takeovers.fetch_add(1, std::memory_order_relaxed); }

std::string render() {
    Registry& r = registry();
    // Summed once and passed to both helpers that need it, so the families built from request
    // counts agree with each other. The shards' mutex is free again before any family is built.
    const std::unique_ptr<RequestCounts> answered = requestCountShards().total();
    Families families;
    addHttpAnswers(families, *answered);
    addExports(families, *answered, r);
    addRefreshes(families, r);
    addNotifications(families, r);
    addAccessLog(families, r);
    addServer(families, r);
    // An instance outside a group leaves these families out altogether, instead of showing a Redis
    // that is down and counters at zero.
    if (r.cluster.load()) {
        addClusterMessages(families, r);
        addClusterDownloads(families, r);
    }
    return prometheus::TextSerializer().Serialize(families);
}

}  // namespace tolvrane::metrics
