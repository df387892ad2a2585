/*
 * Maps each AnsweredBy value to a fixed word; the views point at string literals, so they stay
 * valid for the life of the process.
 */
#include "tolvrane/base/answered_by.hpp"

namespace tolvrane {

std::string_view answeredByName(AnsweredBy answeredBy) {
    switch (answeredBy) {
        case AnsweredBy::Pass:
            return "pass";
        case AnsweredBy::Export:
            return "export";
        case AnsweredBy::ExportFirstFetch:
            return "export-first-fetch";
        case AnsweredBy::Export304:
            return "export-304";
        case AnsweredBy::Wait:
            return "wait";
        case AnsweredBy::Events:
            return "events";
        case AnsweredBy::Invalidation:
            return "invalidation";
        case AnsweredBy::Redirect:
            return "redirect";
        case AnsweredBy::Local:
            return "local";
    }
    // Reached only by a value that is no enumerator; without a default case, the compiler can warn
    // when a new enumerator has no word.
    return "local";
}

}  // namespace tolvrane
