#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tolvrane/base/answered_by.hpp"

namespace tolvrane::http {

using tolvrane::AnsweredBy;

// The request's own facts that its access log line tells.
struct RequestFacts {
    std::string_view method;  // empty: no request line was read
    std::string_view target;
    int version = 11;            // 10 or 11
    std::string_view user;       // of a Basic authorization; empty: none
    std::string_view referer;    // empty: none
    std::string_view userAgent;  // empty: none
    std::string_view workspace;  // of an export or invalidation; empty: none
};

// The same facts owned: a request parked to wait keeps them past its parser.
struct KeptRequestFacts {
    explicit KeptRequestFacts(const RequestFacts& facts)
        : method(facts.method),
          target(facts.target),
          user(facts.user),
          referer(facts.referer),
          userAgent(facts.userAgent),
          workspace(facts.workspace),
          version(facts.version) {}

    RequestFacts view() const {
        return {method, target, version, user, referer, userAgent, workspace};
    }

    std::string method, target, user, referer, userAgent, workspace;
    int version;
};

}  // namespace tolvrane::http
