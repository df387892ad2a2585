/*
 * Decides which workspaces may enter the cache and keeps count of those that have. At construction
 * the set of kept names is filled from the directory's export files. After that, keep takes a name
 * in for good, while a first fetch goes through holdForFetch, whose FetchHold gives the place back
 * or makes it permanent when it is destroyed. These paths share refusalOf, which lets known names
 * through and puts new ones to refuseNewWorkspace. One mutex guards the limits, the kept names and
 * the running fetches, so a check and the entry that follows it are one step.
 */
#include "tolvrane/cache/workspace_admission.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>

#include "tolvrane/cache/file_names.hpp"
#include "tolvrane/ops/metrics.hpp"

namespace tolvrane {

namespace {

// The longest file name the directory takes; a directory that cannot be
// asked (not made yet) is taken to be of the usual kind.
size_t longestFileName(const std::string& directory) {
    // pathconf gives -1 both on failure and when there is no limit; either way NAME_MAX is used.
    const long longest = ::pathconf(directory.c_str(), _PC_NAME_MAX);
    return longest > 0 ? static_cast<size_t>(longest) : NAME_MAX;
}

metrics::FirstFetchRefusal metricOf(WorkspaceRefusal refusal) {
    switch (refusal) {
        case WorkspaceRefusal::NameTooLong:
            return metrics::FirstFetchRefusal::NameTooLong;
        case WorkspaceRefusal::NotListed:
            return metrics::FirstFetchRefusal::NotListed;
        case WorkspaceRefusal::LimitReached:
            break;
    }
    return metrics::FirstFetchRefusal::LimitReached;
}

}  // namespace

// The first reason that applies is the one reported: a name both too long and unlisted counts as
// NameTooLong. With most at 1000, a new workspace enters while 999 are known and is refused at
// 1000.
std::optional<WorkspaceRefusal> refuseNewWorkspace(std::string_view workspace,
                                                   const WorkspaceLimits& limits, size_t known) {
    if (workspace.size() > limits.longestName) return WorkspaceRefusal::NameTooLong;
    if (!limits.listed.empty() &&
        std::find(limits.listed.begin(), limits.listed.end(), workspace) == limits.listed.end())
        return WorkspaceRefusal::NotListed;
    if (known >= limits.most) return WorkspaceRefusal::LimitReached;
    return std::nullopt;
}

std::string refusalReason(WorkspaceRefusal refusal, const WorkspaceLimits& limits) {
    switch (refusal) {
        case WorkspaceRefusal::NameTooLong:
            return fmt::format("name longer than the cache's file names allow ({} bytes)",
                               limits.longestName);
        case WorkspaceRefusal::NotListed:
            return "not in cache.workspaces";
        case WorkspaceRefusal::LimitReached:
            return fmt::format("cache.maxWorkspaces ({}) reached", limits.most);
    }
    return {};
}

// Names found here are kept without asking the limits, so the count may start above most. No lock
// is taken, as no other thread has the object yet.
WorkspaceAdmission::WorkspaceAdmission(const std::string& directory,
                                       std::vector<std::string> listed, size_t most)
    : limits_{std::move(listed), most, longestWorkspaceName(longestFileName(directory))} {
    // The proxy's own workspace has its invalidation queue from the start.
    kept_.insert("live");
    std::error_code ec;
    // A directory that cannot be read sets ec and ends the loop without an exception; the names
    // gathered so far stay.
    for (std::filesystem::directory_iterator it(directory, ec), end; !ec && it != end;
         it.increment(ec)) {
        if (auto workspace = workspaceOfExportName(it->path().filename().string()))
            kept_.insert(std::move(*workspace));
    }
}

// longestName stays as it was: it follows from the directory, not from the configuration.
void WorkspaceAdmission::setLimits(std::vector<std::string> listed, size_t most) {
    std::lock_guard lock(mutex_);
    limits_.listed = std::move(listed);
    limits_.most = most;
}

// Counts the union of both collections, under the caller's lock. With live and a kept, and fetches
// running for a (one) and b (two), the result is 3.
size_t WorkspaceAdmission::knownLocked() const {
    size_t known = kept_.size();
    for (const auto& [workspace, holds] : fetching_) known += kept_.contains(workspace) ? 0 : 1;
    return known;
}

size_t WorkspaceAdmission::known() const {
    std::lock_guard lock(mutex_);
    return knownLocked();
}

void WorkspaceAdmission::describe(status::Snapshot& snapshot) const {
    std::lock_guard lock(mutex_);
    snapshot.instance.workspaces = {knownLocked(), limits_.most};
}

std::optional<WorkspaceAdmission::Refused> WorkspaceAdmission::refusalOf(
    const std::string& workspace) const {
    // One the cache holds or is fetching is always served.
    if (kept_.contains(workspace) || fetching_.contains(workspace)) return std::nullopt;
    auto refusal = refuseNewWorkspace(workspace, limits_, knownLocked());
    if (!refusal) return std::nullopt;
    return Refused{*refusal, refusalReason(*refusal, limits_)};
}

std::expected<void, WorkspaceAdmission::Refused> WorkspaceAdmission::keep(
    const std::string& workspace) {
    std::lock_guard lock(mutex_);
    if (auto refused = refusalOf(workspace)) return std::unexpected(std::move(*refused));
    // No metric is counted for a refusal here, since the metric is of first fetches.
    kept_.insert(workspace);
    return {};
}

// Reserves nothing: places may fill up before the fetch starts, so holdForFetch asks again.
std::optional<WorkspaceAdmission::Refused> WorkspaceAdmission::refuseFetch(
    const std::string& workspace) {
    std::lock_guard lock(mutex_);
    auto refused = refusalOf(workspace);
    if (refused) metrics::countFirstFetchRefused(metricOf(refused->refusal));
    return refused;
}

std::expected<WorkspaceAdmission::FetchHold, WorkspaceAdmission::Refused>
WorkspaceAdmission::holdForFetch(const std::string& workspace) {
    std::lock_guard lock(mutex_);
    if (auto refused = refusalOf(workspace)) {
        metrics::countFirstFetchRefused(metricOf(refused->refusal));
        return std::unexpected(std::move(*refused));
    }
    // A count, not a flag: several fetches of one workspace may run, and the first to end must not
    // give up the place of the others.
    ++fetching_[workspace];
    // The hold points back to this object, which must outlive it. Moving it into the result nulls
    // the temporary's pointer; otherwise its destructor would call release while mutex_ is still
    // held here.
    return FetchHold(*this, workspace);
}

void WorkspaceAdmission::release(const std::string& workspace, bool fetched) {
    std::lock_guard lock(mutex_);
    auto it = fetching_.find(workspace);
    if (it != fetching_.end() && --it->second == 0) fetching_.erase(it);
    // No limit is checked, as the hold already had its place. Doing this under the same lock as
    // the erase keeps others from seeing the workspace gone in between.
    if (fetched) kept_.insert(workspace);
}

WorkspaceAdmission::FetchHold::~FetchHold() {
    if (admission_) admission_->release(workspace_, fetched_);
}

}  // namespace tolvrane
