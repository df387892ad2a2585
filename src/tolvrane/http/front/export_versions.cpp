#include "tolvrane/http/front/export_versions.hpp"

namespace tolvrane::http {

const ExportVersionFiles* ExportVersions::find(std::string_view workspace) {
    // Read before the versions: a change after this leaves a newer count for the next call.
    const uint64_t changes = backend_.exportVersionChanges();
    if (changes != changes_) {
        kept_.clear();
        changes_ = changes;
    }
    if (auto it = kept_.find(workspace); it != kept_.end()) return &it->second;
    auto version = backend_.exportVersion(workspace);
    if (!version) return nullptr;
    if (kept_.size() >= kMaxKept) kept_.clear();
    return &kept_.emplace(std::string(workspace), std::move(*version)).first->second;
}

}  // namespace tolvrane::http
