#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What the status page shows: one snapshot, each part filling in what it
// owns. Nothing in it is a secret: URLs are shown by their scheme and host
// alone, and texts from outside by their start.
namespace tolvrane::status {

using Time = std::chrono::system_clock::time_point;

struct Variant {
    std::string coding;  // "gzip", "zstd"
    uint64_t size = 0;
};

// The export in the cache now.
struct Export {
    std::string etag;  // as the ETag header carries it
    uint64_t size = 0;
    Time time;  // of the file, as Last-Modified shows it
    std::vector<Variant> variants;
    // In a group, where this version came from: "kest", or the instance it
    // was taken from ("peer http://10.0.0.5:80"); empty: not known.
    std::string source;
};

struct Refresh {
    Time at;  // when it began
    std::string requestedBy;
    double seconds = 0;
    bool changed = false;
    std::string error;  // empty: it succeeded
};

// The workspace's invalidation worker.
struct Invalidation {
    enum class Worker { Pausing, Waiting, Refreshing };
    bool pending = false;  // an invalidation waits for the worker
    Worker worker = Worker::Waiting;
    Time nextRun;             // the earliest a refresh may begin
    std::string lastAskedBy;  // of the last invalidation taken or refused; empty: none yet
    Time lastAskedAt;
};

struct Notification {
    Time at;
    bool ok = false;
    std::string error;  // why it failed
};

struct Hook {
    std::string channel;
    std::string type;
    std::string target;  // scheme and host of its URL
    std::optional<Notification> last;
};

struct Workspace {
    std::string name;
    std::optional<Export> exported;
    std::optional<Refresh> lastRefresh;
    std::optional<Invalidation> invalidation;
    std::vector<Hook> hooks;
    long waitingRequests = 0;
    long streams = 0;
};

struct GroupMessage {
    Time at;
    std::string workspace;
    std::string user;
    std::string instance;
};

// The instance's link to its group's Redis.
struct Group {
    std::string redis;  // the URL, password masked
    std::string instance;
    bool connected = false;
    std::optional<Time> since;  // of the link's state; none before the first attempt ended
    std::optional<GroupMessage> lastMessage;
};

struct IdleUpstream {
    std::string host;
    uint64_t connections = 0;
};

// The last reload of the configuration: when, how it ended ("ok", "invalid",
// "refused") and, unless ok, the line that said why.
struct Reload {
    Time at;
    std::string outcome;
    std::string why;
};

// How many workspaces the cache holds (or is fetching first), of the most it may.
struct WorkspaceCount {
    uint64_t known = 0;
    uint64_t most = 0;
};

struct Instance {
    std::string version;
    Time started;
    std::optional<Reload> lastReload;  // none: not reloaded since the start
    std::string upstream;              // scheme and host
    uint64_t connections = 0;          // client connections open now
    std::vector<IdleUpstream> idleUpstream;
    WorkspaceCount workspaces;
    std::optional<Group> group;  // none: the instance is alone
};

struct Snapshot {
    Time now;
    Instance instance;
    std::vector<Workspace> workspaces;  // by name
};

// The workspace of that name in the snapshot, added in name order when missing.
Workspace& workspace(Snapshot& snapshot, const std::string& name);

// What is kept of a text from outside (a user, a name, an error) for the
// page: its start. Any header may be near a megabyte.
inline constexpr size_t kShownLength = 256;
std::string shown(std::string_view text);

}  // namespace tolvrane::status
