/*
 * Checks both ends of the export event stream: whether an Accept value asks for it, and the exact
 * text of one event built from a version's digest, size and time of change.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tolvrane/http/front/export_events.hpp"

namespace tolvrane {
namespace {

TEST(EventStream, AcceptChoosesTheStreamByItsQuality) {
    struct Case {
        std::string accept;
        bool stream;
    };
    // On equal weights the stream wins, but at 0.5 it loses to JSON's implied 1. A wildcard does
    // not choose it; the type has to be named.
    for (const Case& c : std::vector<Case>{
             {"text/event-stream", true},
             {"Text/Event-Stream", true},
             {"application/json, text/event-stream", true},
             {"text/event-stream;q=0.5, application/json", false},
             {"application/json;q=0.2, text/event-stream;q=0.9", true},
             {"text/event-stream;q=0", false},
             {"*/*", false},
             {"", false},
             {"text/event-streams", false},
         }) {
        EXPECT_EQ(http::wantsEventStream(c.accept), c.stream) << c.accept;
    }
}

TEST(EventStream, AnEventCarriesTheTagAsIdAndOneLineOfJson) {
    http::ExportVersionFiles version;
    version.digest = "0123abcd";
    version.file.size = 42;
    // The version's time, not the file's: a refresh of the same bytes moves only the latter.
    version.changed.tv_sec = 1797487200;  // 2026-12-17T06:00:00Z
    version.file.modified.tv_sec = 1797490800;
    // The quotes around the tag are part of it, so they are escaped inside the JSON. The empty
    // line at the end is what completes an event for the client.
    EXPECT_EQ(http::exportEvent("live", version),
              "id: \"0123abcd\"\n"
              "data: {\"workspace\":\"live\",\"etag\":\"\\\"0123abcd\\\"\",\"size\":42,"
              "\"time\":\"2026-12-17T06:00:00Z\"}\n\n");
}

}  // namespace
}  // namespace tolvrane
