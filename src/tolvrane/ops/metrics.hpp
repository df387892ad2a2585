#pragma once

#include <string>

#include "tolvrane/base/answered_by.hpp"

// Counters of what the proxy does, for the metrics listener. Recording is a
// relaxed atomic add: no lock on the request path.
namespace tolvrane::metrics {

using tolvrane::AnsweredBy;
enum class RefreshOutcome { Changed, Unchanged, Failed };
// Why a message of the group was not acted on.
enum class ClusterDrop { Backlog, QueueFull, Invalid, Refused, WorkspaceRefused };

void countRequest(AnsweredBy answeredBy, int status);
void countUpstreamError();
// A pass-through request whose client went away before its answer was whole:
// while the request still went to the upstream, before any of the answer
// went out, or while the answer's body was on its way.
enum class ClientLeft { Request, AnswerHead, AnswerBody };
void countClientClosedRequest(ClientLeft stage);
// A connection closed by proxy.readHeaderTimeout: before any byte of a
// request came, or with part of its header read.
enum class HeaderTimeout { BeforeRequest, Header };
void countHeaderTimeout(HeaderTimeout stage);
void observeUpstreamLatency(double seconds);
void countExportAnswer();
void countFirstFetch(bool ok);
// First fetches of workspaces that may not come into the cache, by why not.
enum class FirstFetchRefusal { NameTooLong, NotListed, LimitReached };
void countFirstFetchRefused(FirstFetchRefusal reason);
// Requests waiting for a new export now, by kind; how waits ended; events sent.
enum class WaiterKind { Request, Stream };
void addExportWaiters(long delta, WaiterKind kind);
void countExportWaitEnded(bool changed);
void countExportEvent();
void countRefresh(RefreshOutcome outcome, double seconds);
void setExportSize(const std::string& workspace, double bytes);
void countInvalidation(int status);
void countNotification(const std::string& channelType, bool ok);
void setWorkspaces(size_t count);

// The access log: bytes written, writes that failed, lines dropped.
void countAccessLogWritten(size_t bytes);
void countAccessLogWriteFailure();
void countAccessLogDropped(size_t lines);

// Reloads of the configuration, by how they ended.
enum class ReloadOutcome { Ok, Invalid, Refused };
void countReload(ReloadOutcome outcome);

// The group's figures, shown once an instance is part of one.
void enableClusterMetrics();
void setRedisConnected(bool connected);
// The group's two channels: invalidations, and announcements of versions.
enum class ClusterChannel { Invalidations, Versions };
void countClusterPublished(ClusterChannel channel);
void countClusterReceived(ClusterChannel channel);
void countClusterDropped(ClusterDrop reason);
void countNotificationLeftToOther();
// Where the versions put in place came from, why a peer could not give one,
// and the downloads taken over from an instance that held the lease and went.
enum class DownloadSource { Cms, Peer };
enum class PeerFetchFailure { Unreachable, Refused, Mismatch };
void countDownload(DownloadSource source);
void countPeerFetchFailure(PeerFetchFailure cause);
void countDownloadTakeover();

// The Prometheus text form of every metric.
std::string render();

}  // namespace tolvrane::metrics
