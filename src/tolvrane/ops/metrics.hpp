#pragma once

#include <string>

// Counters of what the proxy does, for the metrics listener. Recording is a
// relaxed atomic add: no lock on the request path.
namespace tolvrane::metrics {

enum class Route { PassThrough, Export, Invalidation };
enum class RefreshOutcome { Changed, Unchanged, Failed };

void countRequest(Route route, int status);
void countUpstreamError();
void observeUpstreamLatency(double seconds);
void countExportAnswer();
void countFirstFetch(bool ok);
void countRefresh(RefreshOutcome outcome, double seconds);
void setExportSize(const std::string& workspace, double bytes);
void countInvalidation(int status);
void countNotification(const std::string& channelType, bool ok);
void setWorkspaces(size_t count);

// The Prometheus text form of every metric.
std::string render();

}  // namespace tolvrane::metrics
