/*
 * Keeps what the group shares about a workspace in Redis: its newest version, the downloader's
 * lease, the holders of that version and a recent failure. Steps that depend on a value read first
 * run as scripts, which Redis carries out with no other command in between. The instance id in the
 * lease decides whether transferBegins, noteFailure and releaseLease take effect, so takeLease
 * comes before them and releaseLease last. Announcing goes by the stamp instead, and an older
 * version never replaces a newer one.
 */
#include "tolvrane/cluster/version_board.hpp"

#include "tolvrane/cluster/group_clock.hpp"
#include "tolvrane/ops/metrics.hpp"

namespace tolvrane::cluster {

namespace {

// The prefixes keep a workspace's four records apart under one name.
std::string versionKey(const std::string& workspace) { return "tolvrane:version:" + workspace; }
std::string leaseKey(const std::string& workspace) { return "tolvrane:lease:" + workspace; }
std::string holdersKey(const std::string& workspace) { return "tolvrane:holders:" + workspace; }
std::string failedKey(const std::string& workspace) { return "tolvrane:failed:" + workspace; }

// The reply of a command as a value, or why there is none to be had.
std::expected<RedisReply, std::string> answered(std::expected<RedisReply, std::string> reply) {
    // A nil passes as a reply, since for some scripts it is how they say no; callers tell it by
    // its type.
    if (!reply) return std::unexpected(reply.error());
    if ((*reply)->type == REDIS_REPLY_ERROR) return std::unexpected(errorReplyText(**reply));
    return reply;
}

// GET gives false for a missing key, and the empty text in its place makes all three elements
// strings. One script reads them at the same moment, so version, lease and failure fit together.
const char* const kLook =
    "return {redis.call('GET', KEYS[1]) or '', redis.call('GET', KEYS[2]) or '', "
    "redis.call('GET', KEYS[3]) or ''}";
// NX sets the key only when there is none, so one instance wins. The clock is drawn only after
// winning; a loss returns false, which arrives as nil.
const std::string& takeLeaseScript() {
    static const std::string script =
        std::string("if redis.call('SET', KEYS[1], ARGV[1], 'NX', 'PX', ARGV[2]) then ") +
        std::string(kScriptNow) + "return now end return false";
    return script;
}
// The caller's own lease is extended, one that ran out and that nobody took is taken anew, and
// another instance's is left alone and gives 0.
const char* const kRenewLease =
    "local holder = redis.call('GET', KEYS[1]) "
    "if holder == ARGV[1] then redis.call('PEXPIRE', KEYS[1], ARGV[2]) return 1 end "
    "if not holder then redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[2]) return 1 end "
    "return 0";
// Unlike a renewal, this does not take a lease that ran out: GET then gives false, which differs
// from the id, and no stamp is drawn.
const std::string& transferBeginsScript() {
    static const std::string script =
        std::string("if redis.call('GET', KEYS[1]) ~= ARGV[1] then return false end ") +
        "redis.call('PEXPIRE', KEYS[1], ARGV[2]) " + std::string(kScriptNow) + "return now";
    return script;
}
// Compares before deleting, so an instance whose lease ran out cannot delete its successor's.
const char* const kReleaseLease =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then redis.call('DEL', KEYS[1]) end return 0";
// Set only while the lease is the failing instance's, so a later download's
// lease is never followed by an earlier failure.
const char* const kNoteFailure =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then "
    "redis.call('SET', KEYS[2], ARGV[2], 'PX', ARGV[3]) end return 0";
// The stamp leads the kept text ("stamp=N&..."), so it is compared without decoding the rest.
const char* const kAnnounce =
    "local kept = redis.call('GET', KEYS[1]) "
    "if kept then local s = string.match(kept, '^stamp=(%d+)') "
    "if s and tonumber(s) >= tonumber(ARGV[1]) then return 0 end end "
    "redis.call('SET', KEYS[1], ARGV[2]) "
    "redis.call('DEL', KEYS[2]) redis.call('HSET', KEYS[2], ARGV[3], ARGV[4]) "
    "redis.call('PUBLISH', ARGV[5], ARGV[2]) return 1";
// Searches for plain text, not a Lua pattern. The '&' on both sides makes it match the whole
// member, which relies on the encoder putting size after md5.
const char* const kAddHolder =
    "local kept = redis.call('GET', KEYS[1]) "
    "if kept and string.find(kept, '&md5=' .. ARGV[2] .. '&', 1, true) then "
    "redis.call('HSET', KEYS[2], ARGV[1], ARGV[2]) end return 0";
// A kept stamp is reused when it is not below ARGV[2]: with 1000 kept, asking for at least 900
// gives 1000, while asking for at least 1200 draws a new stamp and keeps that for the window.
const std::string& sharedStampScript() {
    static const std::string script =
        std::string(
            "local kept = redis.call('GET', KEYS[1]) "
            "if kept and tonumber(kept) >= tonumber(ARGV[2]) then return kept end ") +
        std::string(kScriptNow) + "redis.call('SET', KEYS[1], now, 'PX', ARGV[1]) return now";
    return script;
}

}  // namespace

// leaseLife is the life of a lease and of a failure note alike; a downloader must renew within it,
// or another instance can take the lease.
VersionBoard::VersionBoard(Cluster& cluster, std::chrono::milliseconds leaseLife,
                           std::chrono::milliseconds gathering)
    : cluster_(cluster), leaseLife_(leaseLife), gathering_(gathering) {}

std::expected<Board, std::string> VersionBoard::look(const std::string& workspace) {
    auto reply = answered(cluster_.command(
        {"EVAL", kLook, "3", versionKey(workspace), leaseKey(workspace), failedKey(workspace)}));
    if (!reply) return std::unexpected(reply.error());
    const redisReply& all = **reply;
    if (all.type != REDIS_REPLY_ARRAY || all.elements != 3)
        return std::unexpected(std::string("redis answered with an unexpected reply"));
    Board board;
    if (std::string_view kept = replyText(*all.element[0]); !kept.empty()) {
        // A record no instance wrote counts as none: a download puts a good one there.
        if (auto newest = parseVersionAnnouncement(kept)) board.newest = std::move(*newest);
    }
    // Empty when nobody holds the lease.
    board.downloader = std::string(replyText(*all.element[1]));
    if (auto failed = parseFailedDownload(replyText(*all.element[2])))
        board.failed = std::move(*failed);
    return board;
}

// An error means Redis gave no verdict. An empty optional means the lease is held, even if by this
// same instance, since NX does not look at whose it is. Otherwise the value is the group's time at
// which it was taken.
std::expected<std::optional<uint64_t>, std::string> VersionBoard::takeLease(
    const std::string& workspace) {
    auto reply =
        answered(cluster_.command({"EVAL", takeLeaseScript(), "1", leaseKey(workspace),
                                   cluster_.instanceId(), std::to_string(leaseLife_.count())}));
    if (!reply) return std::unexpected(reply.error());
    if ((*reply)->type != REDIS_REPLY_STRING) return std::optional<uint64_t>();
    return parseStamp(replyText(**reply));
}

// False means another instance holds the lease. True does not prove it was held without a gap, as
// one that ran out may just have been taken again.
std::expected<bool, std::string> VersionBoard::renewLease(const std::string& workspace) {
    auto reply =
        answered(cluster_.command({"EVAL", kRenewLease, "1", leaseKey(workspace),
                                   cluster_.instanceId(), std::to_string(leaseLife_.count())}));
    if (!reply) return std::unexpected(reply.error());
    return (*reply)->type == REDIS_REPLY_INTEGER && (*reply)->integer == 1;
}

// The stamp is drawn at this call and so is later than the one from takeLease; an empty optional
// means the lease is no longer this instance's.
std::expected<std::optional<uint64_t>, std::string> VersionBoard::transferBegins(
    const std::string& workspace) {
    auto reply =
        answered(cluster_.command({"EVAL", transferBeginsScript(), "1", leaseKey(workspace),
                                   cluster_.instanceId(), std::to_string(leaseLife_.count())}));
    if (!reply) return std::unexpected(reply.error());
    if ((*reply)->type != REDIS_REPLY_STRING) return std::optional<uint64_t>();
    return parseStamp(replyText(**reply));
}

// Call this before releaseLease, as the script writes only while the lease is still this
// instance's. The result is dropped, so the caller does not learn whether the note was kept.
void VersionBoard::noteFailure(const std::string& workspace, const FailedDownload& failure) {
    (void)cluster_.command({"EVAL", kNoteFailure, "2", leaseKey(workspace), failedKey(workspace),
                            cluster_.instanceId(), encodeFailedDownload(failure),
                            std::to_string(leaseLife_.count())});
}

void VersionBoard::releaseLease(const std::string& workspace) {
    // Unreleased, it ends with its life.
    (void)cluster_.command(
        {"EVAL", kReleaseLease, "1", leaseKey(workspace), cluster_.instanceId()});
}

// False means a version with the same or a later stamp is kept, and nothing was changed or
// published: with 500 kept, 500 is refused and 501 replaces it. The holders are then reset to the
// announcer alone, before the message goes out, so a subscriber that looks on hearing it finds no
// holder of the old version.
std::expected<bool, std::string> VersionBoard::announce(const VersionAnnouncement& version) {
    auto reply = answered(cluster_.command(
        {"EVAL", kAnnounce, "2", versionKey(version.workspace), holdersKey(version.workspace),
         std::to_string(version.stamp), encodeVersionAnnouncement(version), version.holder,
         version.md5, cluster_.versionChannel()}));
    if (!reply) return std::unexpected(reply.error());
    const bool published = (*reply)->type == REDIS_REPLY_INTEGER && (*reply)->integer == 1;
    if (published) metrics::countClusterPublished(metrics::ClusterChannel::Versions);
    return published;
}

// Takes effect only while md5 is that of the kept version, so an instance late with an older one
// changes nothing.
void VersionBoard::addHolder(const std::string& workspace, const std::string& url,
                             const std::string& md5) {
    (void)cluster_.command(
        {"EVAL", kAddHolder, "2", versionKey(workspace), holdersKey(workspace), url, md5});
}

// HGETALL gives fields and values in turn, here URL and md5, hence the steps of two. A missing key
// gives an empty array and so no holders.
std::expected<std::vector<Holder>, std::string> VersionBoard::holders(
    const std::string& workspace) {
    auto reply = answered(cluster_.command({"HGETALL", holdersKey(workspace)}));
    if (!reply) return std::unexpected(reply.error());
    std::vector<Holder> holders;
    const redisReply& pairs = **reply;
    if (pairs.type != REDIS_REPLY_ARRAY) return holders;
    for (size_t i = 0; i + 1 < pairs.elements; i += 2) {
        holders.push_back({std::string(replyText(*pairs.element[i])),
                           std::string(replyText(*pairs.element[i + 1]))});
    }
    return holders;
}

// Callers with the same kind and workspace get the same stamp while the window lasts, unless their
// notBefore is above it.
std::expected<uint64_t, std::string> VersionBoard::sharedStamp(const std::string& workspace,
                                                               std::string_view kind,
                                                               std::chrono::milliseconds window,
                                                               uint64_t notBefore) {
    // Redis refuses a PX of zero, so the window is at least 1 ms.
    auto reply = answered(cluster_.command(
        {"EVAL", sharedStampScript(), "1", "tolvrane:ask:" + std::string(kind) + ":" + workspace,
         std::to_string(std::max<int64_t>(window.count(), 1)), std::to_string(notBefore)}));
    if (!reply) return std::unexpected(reply.error());
    // Both ways through the script return a text, so a nil is an error here, unlike in takeLease.
    if ((*reply)->type != REDIS_REPLY_STRING)
        return std::unexpected(std::string("redis answered with an unexpected reply"));
    return parseStamp(replyText(**reply));
}

}  // namespace tolvrane::cluster
