/*
 * Decides from three facts about the failed attempt alone and keeps no state.
 */
#include "tolvrane/http/upstream/resend_rule.hpp"

namespace tolvrane::http {

bool maySendAgain(boost::beast::http::verb method, bool anyByteWritten, bool hasBody) {
    using boost::beast::http::verb;
    if (!anyByteWritten) return true;
    // POST and PATCH are not listed, so one written byte rules them out.
    const bool idempotent = method == verb::get || method == verb::head ||
                            method == verb::options || method == verb::trace ||
                            method == verb::put || method == verb::delete_;
    return idempotent && !hasBody;
}

}  // namespace tolvrane::http
