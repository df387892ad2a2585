#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tolvrane/base/duration.hpp"
#include "tolvrane/base/json_writer.hpp"
#include "tolvrane/base/log.hpp"
#include "tolvrane/base/proxy_env.hpp"
#include "tolvrane/base/text.hpp"
#include "tolvrane/notify/notifier.hpp"
#include "tolvrane/notify/slack/client.hpp"

namespace tolvrane {
namespace {

using namespace std::chrono_literals;

TEST(Duration, Grammar) {
    struct Case {
        const char* text;
        std::chrono::nanoseconds value;
    };
    for (const Case& c :
         std::vector<Case>{{"0", 0ns},
                           {"90s", 90s},
                           {"1h30m", 90min},
                           {"-1.5h", -90min},
                           {"+5s", 5s},
                           {".5s", 500ms},
                           {"1.5h", 90min},
                           {"1h0.5m", 3630s},
                           {"10ms", 10ms},
                           {"3us", 3us},
                           {"3\xc2\xb5s", 3us},
                           {"3\xce\xbcs", 3us},
                           {"7ns", 7ns},
                           {"2562047h47m16.854775807s", std::chrono::nanoseconds::max()}}) {
        SCOPED_TRACE(c.text);
        auto parsed = parseDuration(c.text);
        ASSERT_TRUE(parsed) << parsed.error();
        EXPECT_EQ(*parsed, c.value);
    }
}

TEST(Duration, Errors) {
    struct Case {
        const char* text;
        const char* error;
    };
    for (const Case& c : std::vector<Case>{
             {"5x", "time: unknown unit \"x\" in duration \"5x\""},
             {"300", "time: missing unit in duration \"300\""},
             {"1", "time: missing unit in duration \"1\""},
             {"", "time: invalid duration \"\""},
             {"s", "time: invalid duration \"s\""},
             {".s", "time: invalid duration \".s\""},
             {"-", "time: invalid duration \"-\""},
             {"9999999999h", "time: invalid duration \"9999999999h\""},
             {"2562047h47m16.854775808s", "time: invalid duration \"2562047h47m16.854775808s\""}}) {
        SCOPED_TRACE(c.text);
        auto parsed = parseDuration(c.text);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error(), c.error);
    }
}

TEST(JsonWriter, EscapesTexts) {
    struct Case {
        std::string text;
        std::string json;
    };
    for (const Case& c : std::vector<Case>{
             {"plain", "\"plain\""},
             {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
             {"line\nbreak\r\ttab\\", R"("line\nbreak\r\ttab\\")"},
             {std::string("nul\0bell\x07\x1f", 10), R"("nul\u0000bell\u0007\u001f")"},
             {"sep\xe2\x80\xa8par\xe2\x80\xa9", R"("sep\u2028par\u2029")"},
             {"bad\xff\xc3(utf8", R"("bad\ufffd\ufffd(utf8")"},
             {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // a surrogate is not UTF-8
             {"gr\xc3\xbc\xc3\x9f \xf0\x9f\x91\xbb", "\"gr\xc3\xbc\xc3\x9f \xf0\x9f\x91\xbb\""},
         }) {
        EXPECT_EQ(jsonQuote(c.text), c.json);
    }
    JsonWriter json;
    json.beginObject()
        .key("type")
        .string("updated")
        .key("list")
        .beginArray()
        .integer(-3)
        .boolean(false)
        .beginObject()
        .endObject()
        .endArray()
        .endObject();
    EXPECT_EQ(json.text(), R"({"type":"updated","list":[-3,false,{}]})");
}

TEST(Log, MasksPasswordsOfUrls) {
    EXPECT_EQ(maskUrlPasswords("for kest https://user:secret@cms:8443/x with"),
              "for kest https://user:xxxxx@cms:8443/x with");
    EXPECT_EQ(maskUrlPasswords("Get \"http://a:b@h/p\": dial tcp: refused; http://u@h ok"),
              "Get \"http://a:xxxxx@h/p\": dial tcp: refused; http://u@h ok");
    EXPECT_EQ(maskUrlPasswords("no url here: a@b"), "no url here: a@b");
    EXPECT_EQ(maskUrlPasswords("http://h/path@x"), "http://h/path@x");
}

TEST(Text, UrlsByHost) {
    struct Case {
        const char* text;
        const char* shown;
    };
    for (const Case& c : std::vector<Case>{
             {"https://hooks.slack.com/services/T0/B0/XYZ", "https://hooks.slack.com"},
             {"Post \"http://u:p@h:8080/hook?token=t#f\": refused",
              "Post \"http://h:8080\": refused"},
             {"a http://h/x and https://[::1]:9/y.", "a http://h and https://[::1]:9"},
             {"the webhook answered 500", "the webhook answered 500"},
             {"://no-scheme/path", "://no-scheme/path"},
             {"", ""}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(urlsByHost(c.text), c.shown);
    }
}

// A replacement that holds what it replaces is not replaced again.
TEST(Text, ReplaceAll) {
    std::string text = "GET https://h/secret then https://h/secret";
    replaceAll(text, "https://h/secret", "https://h");
    EXPECT_EQ(text, "GET https://h then https://h");
    replaceAll(text, "", "x");
    EXPECT_EQ(text, "GET https://h then https://h");
}

TEST(Log, LineFormat) {
    EXPECT_EQ(formatLogMessage("message"), "message\n");
    EXPECT_EQ(formatLogMessage("ends in newline\n"), "ends in newline\n");
    flushLog();
    ::testing::internal::CaptureStderr();
    logJoin("start proxy on", "0.0.0.0:80", "for kest", "http://a:b@kest");
    logf("{}\t{}\t{}", 405, "/x?y", "why");
    flushLog();
    std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(out, ::testing::MatchesRegex(
                         "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} start proxy on "
                         "0.0.0.0:80 for kest http://a:xxxxx@kest\n"
                         "[0-9/]{10} [0-9:]{8} 405\t/x\\?y\twhy\n"));
}

TEST(ProxyEnvironment, ChoosesByScheme) {
    ProxyEnvironment env{"proxy:3128", "https://secure-proxy:443",
                         "skip.example,.corp,10.0.0.0/8,h:81"};
    EXPECT_EQ(env.proxyFor("http", "cms.example", "80"), "http://proxy:3128");
    EXPECT_EQ(env.proxyFor("https", "cms.example", "443"), "https://secure-proxy:443");
    for (auto [host, port] : {std::pair{"localhost", "80"},
                              {"127.0.0.1", "80"},
                              {"::1", "80"},
                              {"skip.example", "80"},
                              {"a.skip.example", "80"},
                              {"x.corp", "80"},
                              {"10.1.2.3", "80"},
                              {"h", "81"}}) {
        EXPECT_EQ(env.proxyFor("http", host, port), std::nullopt) << host;
    }
    EXPECT_EQ(env.proxyFor("http", "h", "80"), "http://proxy:3128");
    EXPECT_EQ(ProxyEnvironment{}.proxyFor("http", "cms", "80"), std::nullopt);
}

TEST(Slack, MessageJson) {
    slack::Message message;
    message.Text = "";
    message.UserName = "tolvrane";
    message.IconEmoji = ":ghost:";
    slack::Attachment attachment;
    attachment.Fallback = "A <b>";
    attachment.Color = "warning";
    attachment.Fields.push_back({"KEST Content Export", "A <b>", false});
    message.AddAttachment(attachment);
    EXPECT_EQ(
        slack::encodeMessage(message),
        R"({"text":"","username":"tolvrane","icon_emoji":":ghost:","attachments":[{"fallback":"A \u003cb\u003e","color":"warning","fields":[{"title":"KEST Content Export","value":"A \u003cb\u003e"}]}]})");
    slack::Message full;
    full.Channel = "#c";
    full.IconURL = "u";
    slack::Attachment all{"f",  "c",  "an", "al", "ai", "t", "tl", "x", {{"a", "b", true}},
                          "iu", "tu", "fo", "fi", 42};
    full.AddAttachment(all);
    EXPECT_EQ(
        slack::encodeMessage(full),
        R"({"text":"","channel":"#c","icon_url":"u","attachments":[{"fallback":"f","color":"c","author_name":"an","author_link":"al","author_icon":"ai","title":"t","title_link":"tl","text":"x","fields":[{"title":"a","value":"b","short":true}],"image_url":"iu","thumb_url":"tu","footer":"fo","footer_icon":"fi","ts":42}]})");
}

TEST(Slack, UpperCasesAllOfUnicode) {
    EXPECT_EQ(toUpperUnicode("cron"), "CRON");
    EXPECT_EQ(toUpperUnicode("stra\xc3\x9f"
                             "e-\xc3\xa4\xc3\xb6\xc3\xbc"),
              "STRA\xc3\x9f"
              "E-\xc3\x84\xc3\x96\xc3\x9c");
    EXPECT_EQ(toUpperUnicode("\xce\xb1\xce\xb2\xce\xb3 \xd0\xb6"),
              "\xce\x91\xce\x92\xce\x93 \xd0\x96");
    EXPECT_EQ(toUpperUnicode("a\xffz"), "A\xef\xbf\xbdZ");
}

}  // namespace
}  // namespace tolvrane
