/*
 * Checks how the proxy serves a cached export plain, as gzip and as zstd, and how ETags and 304
 * answers go with each form. The fixture's start() sets the export and launches a proxy, the first
 * get() makes it fetch and cache, and a DELETE makes it refresh. The CMS handler and the test
 * share the export text under a mutex. Expected tags and bodies are worked out here from the same
 * generated JSON, and compressed answers are unpacked again before they are compared.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zstd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "decoding.hpp"
#include "fake_server.hpp"
#include "http_client.hpp"
#include "proxy_under_test.hpp"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// The tag of an export is the MD5 of its plain text, so the tests can compute it without asking
// the proxy.
std::string md5Hex(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr);
    std::string hex;
    // Writes the high half of each byte first, in lower case: 0xA7 becomes "a7".
    for (unsigned int i = 0; i < size; ++i)
        hex += "0123456789abcdef"[digest[i] >> 4], hex += "0123456789abcdef"[digest[i] & 15];
    return hex;
}

// Returns a marker text instead of failing, so a bad answer shows up as an ordinary mismatch in
// the caller's comparison.
std::string unzstd(const std::string& data) {
    unsigned long long size = ZSTD_getFrameContentSize(data.data(), data.size());
    if (size == ZSTD_CONTENTSIZE_ERROR) return "<not zstd>";
    // A frame need not state its unpacked size; then 16 MiB are set aside and cut to the real
    // length below. A larger export would not fit and would end in the marker.
    std::string out(size == ZSTD_CONTENTSIZE_UNKNOWN ? 16 << 20 : size, '\0');
    size_t n = ZSTD_decompress(out.data(), out.size(), data.data(), data.size());
    if (ZSTD_isError(n)) return "<not zstd>";
    out.resize(n);
    return out;
}

// A JSON export with the repeated keys of a real one.
std::string exportJson(int version) {
    // The same version gives the same bytes, so tests build the expected text anew instead of
    // keeping it. The version is also a factor in each title: node 3 reads "Title 3" in version 1
    // and "Title 6" in version 2.
    std::string json = "{\"version\":" + std::to_string(version) + ",\"nodes\":[";
    for (int i = 0; i < 400; ++i) {
        json += (i ? "," : "") + std::string("{\"id\":\"node-") + std::to_string(i) +
                "\",\"type\":\"page\",\"title\":\"Title " + std::to_string(i * version) + "\"}";
    }
    return json + "]}";
}

class CompressedExport : public ::testing::Test {
  protected:
    // The body is set before the proxy exists, so whatever it fetches finds the right version. A
    // second call in one test replaces the proxy with a new one.
    void start(bool compress = true, int version = 1) {
        set(exportJson(version));
        ProxyUnderTest::Options options;
        options.upstream = cms_.url();
        if (!compress) options.cacheSettings = R"(,"compress":false)";
        proxy_ = std::make_unique<ProxyUnderTest>(options);
        ASSERT_TRUE(proxy_->started()) << proxy_->process().log();
    }
    void set(std::string body) {
        std::lock_guard lock(mutex_);
        body_ = std::move(body);
    }
    std::string body() {
        std::lock_guard lock(mutex_);
        return body_;
    }
    // The headers go into the request as raw lines, so each one must end with \r\n.
    RawResponse get(const std::string& headers = "", const std::string& method = "GET") {
        return request(proxy_->port(), method, "/contentserver/export?workspace=w", headers);
    }
    std::vector<std::string> cacheFiles() {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(proxy_->cacheDir())) {
            // The record of the digest beside each export is not a variant.
            if (entry.path().extension() == ".version") continue;
            names.push_back(entry.path().filename().string());
        }
        // Directory order is unspecified; sorted, the plain file comes first, then .gz, then .zst.
        std::sort(names.begin(), names.end());
        return names;
    }

    // The mutex and the body stand before cms_ because its handler uses them: they are built
    // earlier and destroyed later.
    std::mutex mutex_;
    std::string body_;
    FakeServer cms_{[this](const RecordedRequest&) { return FakeResponse::text(200, body()); }};
    // Last, so the proxy stops before the CMS it fetches from.
    std::unique_ptr<ProxyUnderTest> proxy_;
};

TEST_F(CompressedExport, EachAcceptEncodingGetsItsVariantAndThePlainAnswerStaysAsItWas) {
    start();
    const std::string plain = exportJson(1), tag = md5Hex(plain);
    RawResponse first = get();  // the first fetch makes the variants
    ASSERT_EQ(first.status, 200) << proxy_->process().log();
    EXPECT_EQ(first.body, plain);
    EXPECT_FALSE(first.hasHeader("Content-Encoding"));
    EXPECT_FALSE(first.hasHeader("Vary"));
    EXPECT_EQ(first.header("ETag"), "\"" + tag + "\"");
    EXPECT_THAT(cacheFiles(),
                ::testing::ElementsAre("contentserver-export-w.json",
                                       "contentserver-export-w.json." + tag + ".gz",
                                       "contentserver-export-w.json." + tag + ".zst"));
    struct Case {
        std::string acceptEncoding;
        std::string coding;  // empty: the plain answer
    };
    // A coding without a q value weighs 1. Where both weigh the same, zstd wins; zstd at 0.5 loses
    // to gzip at 1. An offer of br alone, or gzip refused with q=0, leaves the plain answer.
    for (const Case& c : std::vector<Case>{{"gzip", "gzip"},
                                           {"gzip, deflate, br, zstd", "zstd"},
                                           {"zstd;q=0.5, gzip", "gzip"},
                                           {"br", ""},
                                           {"gzip;q=0", ""}}) {
        SCOPED_TRACE(c.acceptEncoding);
        RawResponse answer = get("Accept-Encoding: " + c.acceptEncoding + "\r\n");
        ASSERT_EQ(answer.status, 200);
        if (c.coding.empty()) {
            EXPECT_EQ(answer.body, plain);
            EXPECT_FALSE(answer.hasHeader("Content-Encoding"));
            EXPECT_EQ(answer.header("ETag"), "\"" + tag + "\"");
            continue;
        }
        EXPECT_EQ(c.coding == "gzip" ? gunzip(answer.body) : unzstd(answer.body), plain);
        EXPECT_LT(answer.body.size(), plain.size() / 4);
        EXPECT_EQ(answer.header("Content-Length"), std::to_string(answer.body.size()));
        EXPECT_EQ(answer.header("Content-Encoding"), c.coding);
        EXPECT_EQ(answer.header("Vary"), "Accept-Encoding");
        // A strong tag stands for exact bytes, so each coding has a tag of its own, made from the
        // plain one and a suffix.
        EXPECT_EQ(answer.header("ETag"), "\"" + tag + "-" + c.coding + "\"");
        // The plain answer's headers, in the same order, come first.
        EXPECT_THAT(
            answer.raw,
            ::testing::ContainsRegex(
                "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n"
                "Last-Modified: [^\r]+\r\nCache-Control: no-cache, no-store, must-revalidate\r\n"
                "Pragma: no-cache\r\nExpires: 0\r\nDate: [^\r]+\r\nContent-Length: [0-9]+\r\n"
                "Content-Encoding: " +
                c.coding + "\r\nVary: Accept-Encoding\r\nETag: "));
    }
    // HEAD sends no body but must announce the length a GET would send, here the size of the gzip
    // file in the cache.
    RawResponse head = get("Accept-Encoding: gzip\r\n", "HEAD");
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.header("Content-Encoding"), "gzip");
    EXPECT_EQ(head.header("Content-Length"),
              std::to_string(std::filesystem::file_size(
                  proxy_->cacheDir() / ("contentserver-export-w.json." + tag + ".gz"))));
    // Each answer's lines are written once it is out: the last may come just after the client has
    // it.
    EXPECT_TRUE(
        proxy_->process().waitForLog("cached contentserver export: stream file done", 10s, 7));
    // Seven answers: the first GET, five from the table and the HEAD. The wait above assures at
    // least seven lines, this check no more.
    EXPECT_EQ(proxy_->process().countInLog("cached contentserver export: stream file done"), 7u);
}

TEST_F(CompressedExport, AReaderWithTheCurrentTagGets304) {
    start();
    const std::string tag = "\"" + md5Hex(exportJson(1)) + "\"",
                      gzipTag = "\"" + md5Hex(exportJson(1)) + "-gzip\"";
    // Fills the cache first, so that the rows below are judged against a version already in place.
    ASSERT_EQ(get().status, 200);
    struct Case {
        std::string method;
        std::string headers;
        int status;
    };
    // If-None-Match compares weakly, so W/ before the tag still matches, as does one hit in a
    // list; * matches whatever is there. The gzip tag counts only when gzip would be the answer.
    // POST ignores the condition and gets the full body.
    for (const Case& c : std::vector<Case>{
             {"GET", "If-None-Match: " + tag + "\r\n", 304},
             {"HEAD", "If-None-Match: \"old\", W/" + tag + "\r\n", 304},
             {"GET", "If-None-Match: *\r\n", 304},
             {"GET", "Accept-Encoding: gzip\r\nIf-None-Match: " + gzipTag + "\r\n", 304},
             {"GET", "If-None-Match: " + gzipTag + "\r\n", 200},  // plain's tag differs
             {"GET", "If-None-Match: \"other\"\r\n", 200},
             {"POST", "If-None-Match: " + tag + "\r\n", 200}}) {
        SCOPED_TRACE(c.method + " " + c.headers);
        RawResponse answer = get(c.headers, c.method);
        EXPECT_EQ(answer.status, c.status);
        if (c.status == 304) {
            EXPECT_EQ(answer.body, "");
            EXPECT_FALSE(answer.hasHeader("Content-Length"));
            // The table mixes plain and gzip requests, so either tag may come back here.
            EXPECT_THAT(answer.header("ETag"), ::testing::AnyOf(tag, gzipTag));
            EXPECT_EQ(answer.header("Cache-Control"), "no-cache, no-store, must-revalidate");
        } else if (c.method != "HEAD") {
            EXPECT_FALSE(answer.body.empty());
        }
    }
}

TEST_F(CompressedExport, ARefreshReplacesTheVariantsAndAnUnchangedOneKeepsThem) {
    start();
    ASSERT_EQ(get().status, 200);
    const std::string oldTag = md5Hex(exportJson(1));
    // times is the running total of processed lines in the log, 1 and then 2. Waiting for it means
    // the refresh is over before the files are looked at.
    auto invalidate = [&](size_t times) {
        ASSERT_EQ(request(proxy_->port(), "DELETE", "/contentserverproxy/cache?workspace=w",
                          "Authorization: secret-key\r\n")
                      .status,
                  200);
        ASSERT_TRUE(
            proxy_->process().waitForLog("processed cache invalidation request", 10s, times));
    };
    auto gzipFile = proxy_->cacheDir() / ("contentserver-export-w.json." + oldTag + ".gz");
    // The variants follow the first answer, made below the serving threads' priority.
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(gzipFile); }, 10s));
    auto madeAt = std::filesystem::last_write_time(gzipFile);
    // Moves the clock on, so a file written again by the refresh would carry a later time than
    // madeAt.
    std::this_thread::sleep_for(20ms);
    invalidate(1);  // same content
    EXPECT_EQ(std::filesystem::last_write_time(gzipFile), madeAt);

    set(exportJson(2));
    // The new export must be in place before this call, or the refresh would find the old content
    // and keep the old variants.
    invalidate(2);
    const std::string newTag = md5Hex(exportJson(2));
    EXPECT_EQ(gunzip(get("Accept-Encoding: gzip\r\n").body), exportJson(2));
    EXPECT_EQ(unzstd(get("Accept-Encoding: zstd\r\n").body), exportJson(2));
    EXPECT_EQ(get("Accept-Encoding: gzip\r\n").header("ETag"), "\"" + newTag + "-gzip\"");
    // The tag is part of the variants' names, so leftovers of the old version would show up as
    // extra entries.
    EXPECT_THAT(cacheFiles(),
                ::testing::ElementsAre("contentserver-export-w.json",
                                       "contentserver-export-w.json." + newTag + ".gz",
                                       "contentserver-export-w.json." + newTag + ".zst"));
}

// Only the file the last refresh put in place has its tag and variants.
TEST_F(CompressedExport, AnExportChangedByHandIsSentPlainWithoutATag) {
    // The same length as the version cached, so only the time tells them apart.
    std::string byHand = exportJson(1);
    // The text replaced and the new one are both 11 characters long, which keeps the file's size
    // as it was.
    byHand.replace(byHand.find("\"version\":1"), 11, "\"version\":9");
    const std::string oldTag = "\"" + md5Hex(exportJson(1)) + "\"";
    // Writing in place keeps the same file with a new time, while the rename puts a different file
    // under the name. The proxy has to notice both.
    for (bool inPlace : {true, false}) {
        SCOPED_TRACE(inPlace ? "rewritten in place" : "renamed over");
        start();
        ASSERT_EQ(get().header("ETag"), oldTag);
        const auto file = proxy_->exportFile("w");
        if (inPlace) {
            std::ofstream(file, std::ios::binary | std::ios::trunc) << byHand;
        } else {
            std::ofstream(file.string() + ".new", std::ios::binary) << byHand;
            std::filesystem::rename(file.string() + ".new", file);
        }
        // The old tag no longer describes the file, so a reader who presents it must get the new
        // text with 200, and the variants made from the old text must not be sent.
        for (const std::string& headers : {std::string(), "If-None-Match: " + oldTag + "\r\n",
                                           std::string("Accept-Encoding: gzip, zstd\r\n")}) {
            RawResponse answer = get(headers);
            EXPECT_EQ(answer.status, 200) << headers;
            // Compared inside EXPECT_TRUE, so a failure does not print two whole exports.
            EXPECT_TRUE(answer.body == byHand) << headers;
            EXPECT_FALSE(answer.hasHeader("ETag")) << headers;
            EXPECT_FALSE(answer.hasHeader("Content-Encoding")) << headers;
        }
    }
}

TEST_F(CompressedExport, CompressFalseMakesNoVariantsAndKeepsTheTag) {
    start(false);
    RawResponse answer = get("Accept-Encoding: gzip, zstd\r\n");
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, exportJson(1));
    EXPECT_FALSE(answer.hasHeader("Content-Encoding"));
    EXPECT_EQ(answer.header("ETag"), "\"" + md5Hex(exportJson(1)) + "\"");
    // The tag comes from the plain text and needs no variants, so it is still sent while the cache
    // holds one file.
    EXPECT_THAT(cacheFiles(), ::testing::ElementsAre("contentserver-export-w.json"));
}

// Stands outside the fixture because the cache file has to exist before the proxy starts. The CMS
// answers 500, so the right content can only come from that file.
TEST(CompressedExportAtStart, AnExportCachedBeforeTheStartGetsItsTagAndVariants) {
    const std::string cached = exportJson(7);
    FakeServer cms([](const RecordedRequest&) { return FakeResponse::text(500, ""); });
    ProxyUnderTest::Options options;
    options.upstream = cms.url();
    options.cacheFiles["contentserver-export-w.json"] = cached;
    ProxyUnderTest proxy(options);
    ASSERT_TRUE(proxy.started()) << proxy.process().log();
    RawResponse answer;
    // The tag and variants are made after the start, and until then answers come without
    // Content-Encoding. Up to 200 tries with 25 ms between them allow about five seconds.
    for (int i = 0; i < 200 && !answer.hasHeader("Content-Encoding"); ++i) {
        answer = request(proxy.port(), "GET", "/contentserver/export?workspace=w",
                         "Accept-Encoding: gzip\r\n");
        if (!answer.hasHeader("Content-Encoding")) std::this_thread::sleep_for(25ms);
    }
    EXPECT_EQ(gunzip(answer.body), cached);
    EXPECT_EQ(answer.header("ETag"), "\"" + md5Hex(cached) + "-gzip\"");
    EXPECT_EQ(cms.requestCount(), 0u);  // taken from the cache, not fetched again
}

}  // namespace
