/*
 * Turns a status snapshot into one JSON document, each struct written by its own helper into a
 * shared JsonWriter. toJson() drives them from the top: the instance first, then the workspaces in
 * the order the snapshot holds them. The helpers append in place, so each must close what it
 * opened before its caller writes the next key. Most optional parts keep their key and become
 * null, which the page's script tests for. The page embeds this same document and later polls it,
 * so a key renamed here must be renamed in that script too.
 */
#include "tolvrane/ops/status_json.hpp"

#include <fmt/format.h>

#include <ctime>

#include "tolvrane/base/json_writer.hpp"

namespace tolvrane::status {

namespace {

// These words are part of the document: the page's script compares them with "refreshing" and
// "pausing" and takes anything else as ready. With no default case, a compiler can warn about an
// enumerator that has no branch.
const char* workerText(Invalidation::Worker worker) {
    switch (worker) {
        case Invalidation::Worker::Pausing:
            return "pausing";
        case Invalidation::Worker::Refreshing:
            return "refreshing";
        case Invalidation::Worker::Waiting:
            break;
    }
    return "waiting";
}

// Keeps the fraction: times 1500 ms apart give 1.5. The result is negative when from is later than
// to.
double secondsBetween(Time from, Time to) {
    return std::chrono::duration<double>(to - from).count();
}

// The age is measured against the snapshot's own time, not the clock at the moment of writing, so
// ages in one document agree with its "now".
void writeExport(JsonWriter& json, const Export& exported, Time now) {
    json.beginObject()
        .key("etag")
        .string(exported.etag)
        .key("size")
        .integer(static_cast<int64_t>(exported.size))
        .key("time")
        .string(isoTime(exported.time))
        .key("ageSeconds")
        .decimal(secondsBetween(exported.time, now))
        .key("variants")
        .beginArray();
    for (const Variant& variant : exported.variants) {
        json.beginObject()
            .key("coding")
            .string(variant.coding)
            .key("size")
            .integer(static_cast<int64_t>(variant.size))
            .endObject();
    }
    json.endArray();
    // Unlike the null parts elsewhere, an unknown source leaves its key out; the page then drops
    // its ", from ..." text.
    if (!exported.source.empty()) json.key("source").string(exported.source);
    json.endObject();
}

// There is no success flag in Refresh: "ok" is derived from an empty error. A failure must
// therefore carry a text, or it would be shown as a success.
void writeRefresh(JsonWriter& json, const Refresh& refresh) {
    json.beginObject()
        .key("at")
        .string(isoTime(refresh.at))
        .key("requestedBy")
        .string(refresh.requestedBy)
        .key("seconds")
        .decimal(refresh.seconds)
        .key("ok")
        .boolean(refresh.error.empty())
        .key("changed")
        .boolean(refresh.changed)
        .key("error");
    if (refresh.error.empty())
        json.null();
    else
        json.string(refresh.error);
    json.endObject();
}

void writeHook(JsonWriter& json, const Hook& hook) {
    json.beginObject()
        .key("channel")
        .string(hook.channel)
        .key("type")
        .string(hook.type)
        .key("target")
        .string(hook.target)
        .key("last");
    if (!hook.last) {
        json.null();
    } else {
        json.beginObject()
            .key("at")
            .string(isoTime(hook.last->at))
            .key("ok")
            .boolean(hook.last->ok)
            .key("error");
        // Here the notification's own flag decides, not the text, so a failure with an empty error
        // is written as "" and not as null.
        if (hook.last->ok)
            json.null();
        else
            json.string(hook.last->error);
        json.endObject();
    }
    json.endObject();
}

void writeWorkspace(JsonWriter& json, const Workspace& workspace, Time now) {
    json.beginObject().key("name").string(workspace.name).key("export");
    // A workspace can be in the snapshot before it has an export, a refresh or a worker; each of
    // these is then null, independently of the others.
    if (workspace.exported)
        writeExport(json, *workspace.exported, now);
    else
        json.null();
    json.key("lastRefresh");
    if (workspace.lastRefresh)
        writeRefresh(json, *workspace.lastRefresh);
    else
        json.null();
    json.key("invalidation");
    // The next run is written whatever the worker is doing, but the page shows it only while the
    // worker is pausing.
    if (workspace.invalidation) {
        json.beginObject()
            .key("pending")
            .boolean(workspace.invalidation->pending)
            .key("worker")
            .string(workerText(workspace.invalidation->worker))
            .key("nextRun")
            .string(isoTime(workspace.invalidation->nextRun))
            .key("lastAsked");
        // An empty name means that nobody has asked yet. The time beside it would then mean
        // nothing, so the whole object becomes null.
        if (workspace.invalidation->lastAskedBy.empty()) {
            json.null();
        } else {
            json.beginObject()
                .key("by")
                .string(workspace.invalidation->lastAskedBy)
                .key("at")
                .string(isoTime(workspace.invalidation->lastAskedAt))
                .endObject();
        }
        json.endObject();
    } else {
        json.null();
    }
    json.key("hooks").beginArray();
    for (const Hook& hook : workspace.hooks) writeHook(json, hook);
    json.endArray()
        .key("waiting")
        .beginObject()
        .key("requests")
        .integer(workspace.waitingRequests)
        .key("streams")
        .integer(workspace.streams)
        .endObject()
        .endObject();
}

void writeGroup(JsonWriter& json, const Group& group) {
    json.beginObject()
        .key("redis")
        .string(group.redis)
        .key("instance")
        .string(group.instance)
        .key("connected")
        .boolean(group.connected)
        .key("since");
    // Null until the first attempt to connect has ended, so "connected": false with no "since"
    // means that the outcome is still open.
    if (group.since)
        json.string(isoTime(*group.since));
    else
        json.null();
    json.key("lastMessage");
    if (group.lastMessage) {
        json.beginObject()
            .key("at")
            .string(isoTime(group.lastMessage->at))
            .key("workspace")
            .string(group.lastMessage->workspace)
            .key("user")
            .string(group.lastMessage->user)
            .key("instance")
            .string(group.lastMessage->instance)
            .endObject();
    } else {
        json.null();
    }
    json.endObject();
}

void writeInstance(JsonWriter& json, const Instance& instance) {
    json.beginObject()
        .key("version")
        .string(instance.version)
        .key("started")
        .string(isoTime(instance.started))
        .key("lastReload");
    // After a successful reload "why" is an empty string, which the page's script takes as nothing
    // to add after the outcome.
    if (instance.lastReload) {
        json.beginObject()
            .key("at")
            .string(isoTime(instance.lastReload->at))
            .key("outcome")
            .string(instance.lastReload->outcome)
            .key("why")
            .string(instance.lastReload->why)
            .endObject();
    } else {
        json.null();
    }
    json.key("upstream")
        .string(instance.upstream)
        .key("connections")
        .integer(static_cast<int64_t>(instance.connections))
        .key("idleUpstream")
        .beginArray();
    for (const IdleUpstream& idle : instance.idleUpstream) {
        json.beginObject()
            .key("host")
            .string(idle.host)
            .key("connections")
            .integer(static_cast<int64_t>(idle.connections))
            .endObject();
    }
    json.endArray()
        .key("workspaces")
        .beginObject()
        .key("known")
        .integer(static_cast<int64_t>(instance.workspaces.known))
        .key("max")
        .integer(static_cast<int64_t>(instance.workspaces.most))
        .endObject()
        .key("group");
    // Null tells the page that the instance runs alone, and it then leaves out the group line.
    if (instance.group)
        writeGroup(json, *instance.group);
    else
        json.null();
    json.endObject();
}

}  // namespace

std::string isoTime(Time time) {
    // Whole seconds go to the calendar fields and the rest becomes the fraction, padded to three
    // digits: 1005 ms after the epoch gives "1970-01-01T00:00:01.005Z".
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(millis / 1000);
    std::tm utc{};
    // gmtime_r fills the caller's own struct, where gmtime would share one between threads.
    gmtime_r(&seconds, &utc);
    char text[32];
    // The text takes 19 characters for a four-digit year, well within the buffer; the length
    // returned spares a search for its end.
    const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    return fmt::format("{}.{:03}Z", std::string_view(text, n), millis % 1000);
}

// The order of the calls is the nesting of the document: "instance" and "workspaces" are keys of
// the outer object, which is closed last. take() hands over the finished text, so the writer is
// not used after it.
std::string toJson(const Snapshot& snapshot) {
    JsonWriter json;
    json.beginObject().key("now").string(isoTime(snapshot.now)).key("instance");
    writeInstance(json, snapshot.instance);
    json.key("workspaces").beginArray();
    for (const Workspace& workspace : snapshot.workspaces)
        writeWorkspace(json, workspace, snapshot.now);
    json.endArray().endObject();
    return json.take();
}

}  // namespace tolvrane::status
