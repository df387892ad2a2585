/*
 * Compares the whole rendered metrics text with a stored copy, so that a changed family, help
 * line, label, order or value shows as a failure. One function records a fixed set of figures,
 * another adds those of a group; after each, the text is rendered and compared, first with the
 * instance's own families and then with the group's appended. The figures are process-wide and
 * accumulate, which is why the recording happens in a child process and why the first set is still
 * expected in the second comparison.
 */
#include "tolvrane/ops/metrics.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace tolvrane::metrics {
namespace {

// Records each figure a different number of times, so that a figure shown
// under another's name or label shows in the text.
void recordFixedFigures() {
    // Three and one under the same answerer keep the two statuses apart as separate series. The
    // expected text lists the wait series ahead of the local one although local is counted first,
    // so the order shown is not the order of recording.
    for (int i = 0; i < 3; ++i) countRequest(AnsweredBy::Pass, 200);
    countRequest(AnsweredBy::Pass, 502);
    countRequest(AnsweredBy::Export304, 304);
    for (int i = 0; i < 2; ++i) countRequest(AnsweredBy::Local, 404);
    countRequest(AnsweredBy::Wait, 200);
    countUpstreamError();
    // The request stage is not counted, yet the expected text has it with 0: this family shows its
    // stages whether or not they have occurred.
    countClientClosedRequest(ClientLeft::AnswerHead);
    for (int i = 0; i < 2; ++i) countClientClosedRequest(ClientLeft::AnswerBody);
    // Buckets are cumulative. 0.003 falls between the bounds 0.0025 and 0.005, so the count is 1
    // from 0.005 on; 0.2 raises it to 2 at 0.25; 30 lies above the last finite bound of 10 and
    // appears only under +Inf, making 3. The sum is 0.003 + 0.2 + 30 = 30.203.
    observeUpstreamLatency(0.003);
    observeUpstreamLatency(0.2);
    observeUpstreamLatency(30);
    for (int i = 0; i < 4; ++i) countExportAnswer();
    countFirstFetch(true);
    for (int i = 0; i < 2; ++i) countFirstFetch(false);
    countFirstFetchRefused(FirstFetchRefusal::NotListed);
    for (int i = 0; i < 3; ++i) countFirstFetchRefused(FirstFetchRefusal::LimitReached);
    // A gauge moved by signed steps: 5 waiters come and 2 leave, so 3 remain. Streams are kept
    // apart by their kind and stay at 2.
    addExportWaiters(5, WaiterKind::Request);
    addExportWaiters(-2, WaiterKind::Request);
    addExportWaiters(2, WaiterKind::Stream);
    for (int i = 0; i < 6; ++i) countExportEvent();
    // True is shown as ended by a change, false as ended by time.
    countExportWaitEnded(true);
    for (int i = 0; i < 3; ++i) countExportWaitEnded(false);
    // The outcomes are counted apart, but all four durations go into one histogram, the failed
    // refresh included: 0.07 + 0.3 + 4 + 60 = 64.37. They first appear at the bounds 0.1, 0.5, 5
    // and, as 60 exceeds the largest finite bound of 30, +Inf.
    countRefresh(RefreshOutcome::Changed, 0.07);
    countRefresh(RefreshOutcome::Unchanged, 0.3);
    countRefresh(RefreshOutcome::Unchanged, 4);
    countRefresh(RefreshOutcome::Failed, 60);
    countInvalidation(200);
    for (int i = 0; i < 2; ++i) countInvalidation(401);
    // Recorded beta first, shown alpha first: the workspaces come out sorted by name. The size
    // 1.5e9 has to be written out as 1500000000, without an exponent.
    setExportSize("beta", 2048);
    setExportSize("alpha", 1.5e9);
    // The expected order again differs from that of the calls: slack before webhook, and within
    // webhook failed before ok. The first-fetch family, by contrast, lists ok before failed.
    countNotification("webhook", true);
    for (int i = 0; i < 2; ++i) countNotification("webhook", false);
    countNotification("slack", true);
    // The bytes written here and the lines dropped below are added by amount, in one call each,
    // while a write failure counts as one.
    countAccessLogWritten(1234);
    countAccessLogWriteFailure();
    countAccessLogDropped(7);
    countHeaderTimeout(HeaderTimeout::BeforeRequest);
    for (int i = 0; i < 2; ++i) countHeaderTimeout(HeaderTimeout::Header);
    countReload(ReloadOutcome::Ok);
    for (int i = 0; i < 2; ++i) countReload(ReloadOutcome::Refused);
    setWorkspaces(3);
}

// And those of a group, which it shows once the instance is in one.
void recordFixedGroupFigures() {
    // Until this call the group's families are absent from the text, which the first comparison
    // relies on; after it they are shown, including reasons and causes that stand at 0.
    enableClusterMetrics();
    setRedisConnected(true);
    // The four combinations of channel and direction get 1, 2, 3 and 4, so a swapped channel or
    // direction cannot go unnoticed. The text groups them by channel, then direction:
    // invalidations 1 and 3, versions 2 and 4.
    countClusterPublished(ClusterChannel::Invalidations);
    for (int i = 0; i < 2; ++i) countClusterPublished(ClusterChannel::Versions);
    for (int i = 0; i < 3; ++i) countClusterReceived(ClusterChannel::Invalidations);
    for (int i = 0; i < 4; ++i) countClusterReceived(ClusterChannel::Versions);
    // Two of the five reasons are counted, with different numbers; backlog_full, invalid and
    // refused are expected at 0.
    countClusterDropped(ClusterDrop::QueueFull);
    for (int i = 0; i < 2; ++i) countClusterDropped(ClusterDrop::WorkspaceRefused);
    countNotificationLeftToOther();
    for (int i = 0; i < 2; ++i) countDownload(DownloadSource::Cms);
    countDownload(DownloadSource::Peer);
    countPeerFetchFailure(PeerFetchFailure::Mismatch);
    countDownloadTakeover();
}

// The text of those figures before the instance joined a group, and the
// group's families after.
constexpr std::string_view kAlone =
    R"(# HELP tolvrane_http_requests_total Requests answered on the proxy's listener, by what answered them (as the access log names it) and status.
# TYPE tolvrane_http_requests_total counter
tolvrane_http_requests_total{answered_by="pass",status="200"} 3
tolvrane_http_requests_total{answered_by="pass",status="502"} 1
tolvrane_http_requests_total{answered_by="export-304",status="304"} 1
tolvrane_http_requests_total{answered_by="wait",status="200"} 1
tolvrane_http_requests_total{answered_by="local",status="404"} 2
# HELP tolvrane_upstream_errors_total Pass-through requests that failed to reach the upstream (502).
# TYPE tolvrane_upstream_errors_total counter
tolvrane_upstream_errors_total 1
# HELP tolvrane_client_closed_requests_total Pass-through requests whose client went away before their answer was whole, by how far the exchange had come.
# TYPE tolvrane_client_closed_requests_total counter
tolvrane_client_closed_requests_total{stage="request"} 0
tolvrane_client_closed_requests_total{stage="answer_head"} 1
tolvrane_client_closed_requests_total{stage="answer_body"} 2
# HELP tolvrane_upstream_latency_seconds Time from sending a pass-through request to the upstream's answer header.
# TYPE tolvrane_upstream_latency_seconds histogram
tolvrane_upstream_latency_seconds_count 3
tolvrane_upstream_latency_seconds_sum 30.203
tolvrane_upstream_latency_seconds_bucket{le="0.001"} 0
tolvrane_upstream_latency_seconds_bucket{le="0.0025"} 0
tolvrane_upstream_latency_seconds_bucket{le="0.005"} 1
tolvrane_upstream_latency_seconds_bucket{le="0.01"} 1
tolvrane_upstream_latency_seconds_bucket{le="0.025"} 1
tolvrane_upstream_latency_seconds_bucket{le="0.05"} 1
tolvrane_upstream_latency_seconds_bucket{le="0.1"} 1
tolvrane_upstream_latency_seconds_bucket{le="0.25"} 2
tolvrane_upstream_latency_seconds_bucket{le="0.5"} 2
tolvrane_upstream_latency_seconds_bucket{le="1"} 2
tolvrane_upstream_latency_seconds_bucket{le="2.5"} 2
tolvrane_upstream_latency_seconds_bucket{le="10"} 2
tolvrane_upstream_latency_seconds_bucket{le="+Inf"} 3
# HELP tolvrane_export_answers_total Export answers streamed from the cache.
# TYPE tolvrane_export_answers_total counter
tolvrane_export_answers_total 4
# HELP tolvrane_export_first_fetches_total Exports fetched inside a request because the workspace was not cached.
# TYPE tolvrane_export_first_fetches_total counter
tolvrane_export_first_fetches_total{outcome="ok"} 1
tolvrane_export_first_fetches_total{outcome="failed"} 2
# HELP tolvrane_first_fetches_refused_total First fetches refused because the workspace may not come into the cache (cache.workspaces, cache.maxWorkspaces, name length).
# TYPE tolvrane_first_fetches_refused_total counter
tolvrane_first_fetches_refused_total{reason="name_too_long"} 0
tolvrane_first_fetches_refused_total{reason="not_listed"} 1
tolvrane_first_fetches_refused_total{reason="limit_reached"} 3
# HELP tolvrane_export_waiters Export requests waiting for a new version (Prefer: wait) and event streams open.
# TYPE tolvrane_export_waiters gauge
tolvrane_export_waiters{kind="request"} 3
tolvrane_export_waiters{kind="stream"} 2
# HELP tolvrane_export_events_total Events sent on export event streams.
# TYPE tolvrane_export_events_total counter
tolvrane_export_events_total 6
# HELP tolvrane_export_waits_total Waits for a new export, by how they ended.
# TYPE tolvrane_export_waits_total counter
tolvrane_export_waits_total{ended_by="change"} 1
tolvrane_export_waits_total{ended_by="time"} 3
# HELP tolvrane_refreshes_total Export refreshes, by outcome.
# TYPE tolvrane_refreshes_total counter
tolvrane_refreshes_total{outcome="changed"} 1
tolvrane_refreshes_total{outcome="unchanged"} 2
tolvrane_refreshes_total{outcome="failed"} 1
# HELP tolvrane_refresh_duration_seconds Duration of export refreshes.
# TYPE tolvrane_refresh_duration_seconds histogram
tolvrane_refresh_duration_seconds_count 4
tolvrane_refresh_duration_seconds_sum 64.37
tolvrane_refresh_duration_seconds_bucket{le="0.01"} 0
tolvrane_refresh_duration_seconds_bucket{le="0.05"} 0
tolvrane_refresh_duration_seconds_bucket{le="0.1"} 1
tolvrane_refresh_duration_seconds_bucket{le="0.25"} 1
tolvrane_refresh_duration_seconds_bucket{le="0.5"} 2
tolvrane_refresh_duration_seconds_bucket{le="1"} 2
tolvrane_refresh_duration_seconds_bucket{le="2.5"} 2
tolvrane_refresh_duration_seconds_bucket{le="5"} 3
tolvrane_refresh_duration_seconds_bucket{le="10"} 3
tolvrane_refresh_duration_seconds_bucket{le="30"} 3
tolvrane_refresh_duration_seconds_bucket{le="+Inf"} 4
# HELP tolvrane_invalidations_total Invalidation requests, by answer status.
# TYPE tolvrane_invalidations_total counter
tolvrane_invalidations_total{status="200"} 1
tolvrane_invalidations_total{status="401"} 2
# HELP tolvrane_export_size_bytes Size of the last export fetched, per workspace.
# TYPE tolvrane_export_size_bytes gauge
tolvrane_export_size_bytes{workspace="alpha"} 1500000000
tolvrane_export_size_bytes{workspace="beta"} 2048
# HELP tolvrane_notifications_total Notifications, by channel type and outcome.
# TYPE tolvrane_notifications_total counter
tolvrane_notifications_total{channel_type="slack",outcome="ok"} 1
tolvrane_notifications_total{channel_type="webhook",outcome="failed"} 2
tolvrane_notifications_total{channel_type="webhook",outcome="ok"} 1
# HELP tolvrane_access_log_written_bytes_total Bytes written to the access log.
# TYPE tolvrane_access_log_written_bytes_total counter
tolvrane_access_log_written_bytes_total 1234
# HELP tolvrane_access_log_write_failures_total Writes to the access log that failed (they are retried).
# TYPE tolvrane_access_log_write_failures_total counter
tolvrane_access_log_write_failures_total 1
# HELP tolvrane_access_log_dropped_lines_total Access log lines dropped while the log could not be written.
# TYPE tolvrane_access_log_dropped_lines_total counter
tolvrane_access_log_dropped_lines_total 7
# HELP tolvrane_header_timeouts_total Connections closed by proxy.readHeaderTimeout, by how far their request had come.
# TYPE tolvrane_header_timeouts_total counter
tolvrane_header_timeouts_total{stage="before_request"} 1
tolvrane_header_timeouts_total{stage="header"} 2
# HELP tolvrane_config_reloads_total Reloads of the configuration, by outcome.
# TYPE tolvrane_config_reloads_total counter
tolvrane_config_reloads_total{outcome="ok"} 1
tolvrane_config_reloads_total{outcome="invalid"} 0
tolvrane_config_reloads_total{outcome="refused"} 2
# HELP tolvrane_workspaces Workspaces with an invalidation worker.
# TYPE tolvrane_workspaces gauge
tolvrane_workspaces 3
)";
// Starts directly with a HELP line, and kAlone ends with a line break, so the two can be joined
// with nothing between them. A new family of the group belongs here, one shown without a group in
// kAlone, at the place where render puts it.
constexpr std::string_view kGroup =
    R"(# HELP tolvrane_cluster_redis_connected 1 while the connection to the group's Redis is up.
# TYPE tolvrane_cluster_redis_connected gauge
tolvrane_cluster_redis_connected 1
# HELP tolvrane_cluster_messages_total Messages published to and received from the group, by channel (invalidations, announcements of versions).
# TYPE tolvrane_cluster_messages_total counter
tolvrane_cluster_messages_total{channel="invalidations",direction="published"} 1
tolvrane_cluster_messages_total{channel="invalidations",direction="received"} 3
tolvrane_cluster_messages_total{channel="versions",direction="published"} 2
tolvrane_cluster_messages_total{channel="versions",direction="received"} 4
# HELP tolvrane_cluster_messages_dropped_total Invalidation messages of the group not acted on, by reason.
# TYPE tolvrane_cluster_messages_dropped_total counter
tolvrane_cluster_messages_dropped_total{reason="backlog_full"} 0
tolvrane_cluster_messages_dropped_total{reason="queue_full"} 1
tolvrane_cluster_messages_dropped_total{reason="invalid"} 0
tolvrane_cluster_messages_dropped_total{reason="refused"} 0
tolvrane_cluster_messages_dropped_total{reason="workspace_refused"} 2
# HELP tolvrane_cluster_notifications_left_total Changed refreshes whose notifications another instance had sent.
# TYPE tolvrane_cluster_notifications_left_total counter
tolvrane_cluster_notifications_left_total 1
# HELP tolvrane_cluster_downloads_total Exports put in place, by where their bytes came from (the CMS, another instance).
# TYPE tolvrane_cluster_downloads_total counter
tolvrane_cluster_downloads_total{source="cms"} 2
tolvrane_cluster_downloads_total{source="peer"} 1
# HELP tolvrane_cluster_peer_fetch_failures_total Versions another instance could not give, by cause.
# TYPE tolvrane_cluster_peer_fetch_failures_total counter
tolvrane_cluster_peer_fetch_failures_total{cause="unreachable"} 0
tolvrane_cluster_peer_fetch_failures_total{cause="refused"} 0
tolvrane_cluster_peer_fetch_failures_total{cause="mismatch"} 1
# HELP tolvrane_cluster_download_takeovers_total CMS downloads begun after the instance holding the lease went without announcing.
# TYPE tolvrane_cluster_download_takeovers_total counter
tolvrane_cluster_download_takeovers_total 1
)";

// Where two texts part first, for the message of a failed comparison.
std::string firstDifference(std::string_view text, std::string_view expected) {
    // Ends at the first differing character, or at the length of the shorter text when one is the
    // beginning of the other.
    size_t at = 0;
    while (at < text.size() && at < expected.size() && text[at] == expected[at]) ++at;
    // After the line break before it, or from the start (npos + 1 is 0).
    const size_t begin = at == 0 ? 0 : text.rfind('\n', at - 1) + 1;
    // For a text of the lines "a 1" and "b 2" against "a 1" and "b 3", at is 6, begin is 4 and the
    // next line break is at 7, so "b 2" comes back. With no line break left, find gives npos and
    // substr stops at the end of the text. When the text matches but stops early after a line
    // break, the result is empty.
    return std::string(text.substr(begin, text.find('\n', at) - begin));
}

// Exits 0 when the text is the expected one; else with the line where they part.
void compare(const std::string& text, std::string_view expected) {
    // Returning instead of exiting lets the child go on to record the group's figures and compare
    // again.
    if (text == expected) return;
    // Written to standard error because that is what a death test captures from its child and
    // shows when the expectation fails.
    std::fprintf(stderr, "differs at: %s\n", firstDifference(text, expected).c_str());
    std::exit(1);
}

// The whole text for a fixed set of figures: names, help, labels, their order
// and the values each family shows; the group's families only in a group.
TEST(MetricsText, ShowsEveryFamilyOfAFixedSetOfFiguresInItsPlace) {
    // In a process of its own: the other tests of this binary record figures too.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The threadsafe style starts the test binary anew for the child, so the figures begin at zero
    // there and none of them reach the parent. The statement has to end the process itself: merely
    // running to its end would count as a failure to die, hence the exit with 0 after both
    // comparisons.
    EXPECT_EXIT(
        {
            recordFixedFigures();
            compare(render(), kAlone);
            recordFixedGroupFigures();
            compare(render(), std::string(kAlone) + std::string(kGroup));
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tolvrane::metrics
