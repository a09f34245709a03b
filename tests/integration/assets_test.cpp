// Static files from the embedded store and the prebuilt application of --dist.

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support.hpp"

#ifndef ORVO_SOURCE_DIR
#error "ORVO_SOURCE_DIR must name the source tree"
#endif

namespace orvo::test {
namespace {

// Hashes with the external sha256sum command, which must be on the PATH. If it prints nothing, the
// result is an empty string and the comparison fails.
std::string sha256_of(const std::string& bytes) {
    TempDir dir;
    const std::string path = dir.path() + "/bytes";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the command reads it.
    std::ofstream(path, std::ios::binary) << bytes;
    FILE* pipe = ::popen(("sha256sum " + path).c_str(), "r");
    char sum[65] = {};
    // sha256sum prints the digest first and then the file name, so 64 characters are exactly the
    // hexadecimal digest.
    const std::size_t got = std::fread(sum, 1, 64, pipe);
    ::pclose(pipe);
    return std::string(sum, got);
}

// One server is started for the whole suite and shared by its tests, which only send it requests.
// A test that changes server state or needs other arguments should start its own fixture, as the
// DistMode tests do.
class StaticFilesTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        fixture = new ServerFixture;
        fixture->start();
    }
    static void TearDownTestSuite() { delete fixture; }
    static ServerFixture* fixture;
};

ServerFixture* StaticFilesTest::fixture = nullptr;

TEST_F(StaticFilesTest, VendorFilesAreServedByteForByteAsPublished) {
    std::ifstream manifest(std::string(ORVO_SOURCE_DIR) + "/web/vendor-assets.txt");
    std::string name, file, sum;
    int checked = 0;
    for (std::string line; std::getline(manifest, line);) {
        if (line.empty() || line.front() == '#')
            continue;
        // A manifest line holds three fields separated by whitespace; the middle one is read only
        // to get to the checksum.
        std::istringstream(line) >> name >> file >> sum;
        SCOPED_TRACE(name);
        const HttpReply reply = http_request(fixture->ui_sock, "GET", "/static/" + name);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(sha256_of(reply.body), sum);
        ++checked;
    }
    // Without this count, a manifest that fails to open would pass with nothing checked. The
    // number must change whenever an entry is added or removed.
    EXPECT_EQ(checked, 14);
}

TEST_F(StaticFilesTest, Answers) {
    struct Case {
        std::string method;
        std::string target;
        int status;
        std::optional<std::string> content_type;
        std::size_t size;
    };
    // An encoded backslash still finds its file, but a change of letter case, a ".." segment or a
    // doubled slash does not, even though js/marked.min.js exists. The HEAD row has size 0 because
    // such a reply carries no body. The sizes are those of the embedded files and change with
    // them.
    const std::vector<Case> cases{
        {"GET", "/static/css/fonts/bootstrap-icons.woff2", 200, "font/woff2", 134044},
        {"GET", "/static/css/fonts/bootstrap-icons.woff", 200, "application/font-woff", 180288},
        {"GET", "/static/js%5Cmarked.min.js", 200, "text/javascript", 39589},
        {"GET", "/static/js/vendor/.gitignore", 200, "application/octet-stream", 6},
        {"GET", "/static/favicon.svg", 200, "image/svg+xml", 354},
        {"HEAD", "/static/css/markdown.css", 200, "text/css", 0},
        {"GET", "/static/JS/marked.min.js", 404, std::nullopt, 0},
        {"GET", "/static/js/huddle.js", 404, std::nullopt, 0},
        {"GET", "/static/js/../js/marked.min.js", 404, std::nullopt, 0},
        {"GET", "/static//js/marked.min.js", 404, std::nullopt, 0},
        {"POST", "/static/js/marked.min.js", 405, std::nullopt, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const HttpReply reply = http_request(fixture->ui_sock, c.method, c.target);
        EXPECT_EQ(reply.status, c.status);
        // For the nullopt rows this requires the header to be absent, not just empty.
        EXPECT_EQ(reply.header("content-type"), c.content_type);
        EXPECT_EQ(reply.body.size(), c.size);
    }
    // A conditional request still gets the full file: static replies carry no validators or
    // caching headers, so there is nothing to answer 304 from.
    const HttpReply revalidated = http_request(
        fixture->ui_sock, "GET", "/static/css/github.min.css", {{"If-None-Match", "\"anything\""}});
    EXPECT_EQ(revalidated.status, 200);
    EXPECT_EQ(revalidated.body.size(), 1309u);
    EXPECT_FALSE(revalidated.header("etag"));
    EXPECT_FALSE(revalidated.header("cache-control"));
    EXPECT_FALSE(revalidated.header("last-modified"));

    // The raw exchange shows the exact bytes of a HEAD reply. It must announce the 1309 bytes that
    // GET returned above and yet end at the blank line, with no body. The spelling and order of
    // the last two headers are fixed here too.
    const std::string head = exchange_raw(
        fixture->ui_sock,
        "HEAD /static/css/github.min.css HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(head.ends_with("content-length: 1309\r\nconnection: close\r\n\r\n")) << head;
}

TEST_F(StaticFilesTest, PagesAnswerHtmlUnderTheRequestPrefix) {
    const HttpReply admin = http_request(fixture->ui_sock, "GET", "/admin");
    EXPECT_EQ(admin.status, 200);
    EXPECT_EQ(admin.header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(admin.header("content-length"), std::to_string(admin.body.size()));
    EXPECT_EQ(http_request(fixture->ui_sock, "GET", "/admin/").body, admin.body);

    // The prefix "/apps/x/ui" goes in front of static URLs unchanged, while the rpc path swaps its
    // last segment: "/apps/x/rpc/rpc".
    const HttpReply chat = http_request(fixture->ui_sock, "GET", "/?baseline=1",
                                        {{"X-Forwarded-Prefix", "/apps/x/ui"}});
    EXPECT_EQ(chat.status, 200);
    EXPECT_NE(chat.body.find("<meta name=\"rpc-path\" content=\"/apps/x/rpc/rpc\">"),
              std::string::npos);
    EXPECT_NE(chat.body.find("src=\"/apps/x/ui/static/js/chat-app.js\""), std::string::npos);

    const HttpReply post = http_request(fixture->ui_sock, "POST", "/admin");
    EXPECT_EQ(post.status, 405);
    EXPECT_EQ(post.header("allow"), "GET,HEAD");
}

// The two texts tell the cases apart: /assets/ is a known route that lacks its directory, while
// /foo matches no route at all.
TEST(DistMode, WithoutDist) {
    ServerFixture fixture;
    fixture.start();
    EXPECT_EQ(http_request(fixture.ui_sock, "GET", "/assets/app.js").body, "no dist configured");
    EXPECT_EQ(http_request(fixture.ui_sock, "GET", "/foo").body, "no route matched");
}

TEST(DistMode, ServesTheApplicationAndItsAssets) {
    TempDir dist;
    std::filesystem::create_directories(dist.path() + "/assets/sub");
    std::ofstream(dist.path() + "/index.html") << "<!doctype html><title>app é</title>";
    std::ofstream(dist.path() + "/assets/app.wasm") << "\0asm";
    std::ofstream(dist.path() + "/assets/app.js") << "console.log(1)";
    std::ofstream(dist.path() + "/assets/LICENSE") << "text";
    // Lies beside assets, not in it, as the goal of the traversal rows below.
    std::ofstream(dist.path() + "/secret") << "no";
    ServerFixture fixture;
    fixture.start({}, {"--dist", dist.path()});
    // With --dist, each of these paths gets the same index.html, including /admin, which has a
    // page of its own without the option.
    for (const char* page : {"/", "/admin", "/admin/", "/channels/5", "/editor"}) {
        SCOPED_TRACE(page);
        const HttpReply reply = http_request(fixture.ui_sock, "GET", page);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.header("content-type"), "text/html; charset=utf-8");
        EXPECT_EQ(reply.body, "<!doctype html><title>app é</title>");
    }
    struct Case {
        std::string target;
        int status;
        std::string content_type;
        std::string body;  // checked when not "*"
    };
    // The 400 rows hold for plain and percent-encoded forms alike, so the path is judged after
    // decoding. "/assets/a/../../secret" is refused although no directory "a" exists, so the text
    // of the path decides, not a lookup. An encoded slash at the start counts like a doubled one.
    // An encoded backslash is not a separator here, so that row is merely a missing file. A
    // directory answers 404, and a name without an extension gets the general binary type.
    const std::vector<Case> cases{
        {"/assets/app.wasm", 200, "application/wasm", "*"},
        {"/assets/app.js", 200, "text/javascript", "console.log(1)"},
        {"/assets/LICENSE", 200, "application/octet-stream", "text"},
        {"/assets/sub", 404, "text/plain; charset=utf-8", "not found"},
        {"/assets/missing.js", 404, "text/plain; charset=utf-8", "not found"},
        {"/assets/../secret", 400, "text/plain; charset=utf-8", "invalid path"},
        {"/assets/a/../../secret", 400, "text/plain; charset=utf-8", "invalid path"},
        {"/assets/%2E%2E/secret", 400, "text/plain; charset=utf-8", "invalid path"},
        {"/assets//secret", 400, "text/plain; charset=utf-8", "invalid path"},
        {"/assets/%2Fetc%2Fpasswd", 400, "text/plain; charset=utf-8", "invalid path"},
        {"/assets/..%5Csecret", 404, "text/plain; charset=utf-8", "not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const HttpReply reply = http_request(fixture.ui_sock, "GET", c.target);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.header("content-type"), c.content_type);
        if (c.body != "*") {
            EXPECT_EQ(reply.body, c.body);
        }
    }
}

// Links are followed as long as they end inside the --dist directory; those that lead out of it
// answer 404, just like a missing file.
TEST(DistMode, NulInThePathAndLinksOutOfTheDirectory) {
    namespace fs = std::filesystem;
    TempDir dist;
    TempDir elsewhere;
    fs::create_directories(dist.path() + "/assets/sub");
    std::ofstream(dist.path() + "/index.html") << "<!doctype html>";
    std::ofstream(dist.path() + "/assets/app.js") << "console.log(1)";
    std::ofstream(elsewhere.path() + "/secret.js") << "secret";
    const std::string assets = dist.path() + "/assets/";
    fs::create_symlink("app.js", assets + "alias.js");
    // Holds the real path even when the server is given linked_dist, so comparing it as text with
    // the --dist argument would wrongly refuse it.
    fs::create_symlink(assets + "app.js", assets + "absolute.js");
    // Leaves assets but not the application directory, which shows that the outer directory is the
    // boundary.
    fs::create_symlink("../index.html", assets + "up.html");
    // Points back at the application directory, so "/assets/dist/assets/app.js" comes round to the
    // ordinary app.js.
    fs::create_symlink("..", assets + "dist");
    fs::create_symlink(elsewhere.path() + "/secret.js", assets + "out.js");
    // Two steps up from assets lead to the parent of the application directory, so this link needs
    // both temporary directories to share that parent.
    fs::create_symlink("../../" + fs::path(elsewhere.path()).filename().string() + "/secret.js",
                       assets + "relative-out.js");
    fs::create_symlink(elsewhere.path(), assets + "outdir");
    fs::create_symlink("/etc", assets + "etc");
    // The application itself may be reached through a link: its own files are still inside.
    TempDir links;
    const std::string linked_dist = links.path() + "/dist";
    fs::create_directory_symlink(dist.path(), linked_dist);
    ::mkfifo((assets + "pipe.js").c_str(), 0600);

    for (const std::string& dir : {dist.path(), linked_dist}) {
        ServerFixture fixture;
        fixture.start({}, {"--dist", dir});
        struct Case {
            std::string target;
            int status;
            std::string content_type;
            std::string body;
        };
        // A C file call would stop at the NUL and open app.js for "app.js%00.html", so such paths
        // must answer 400. The pipe has no writer, and a plain blocking open for reading would
        // hang on it instead of answering 404.
        const std::vector<Case> cases{
            {"/assets/app.js%00.html", 400, "text/plain; charset=utf-8", "invalid path"},
            {"/assets/app.js%00", 400, "text/plain; charset=utf-8", "invalid path"},
            {"/assets/%00", 400, "text/plain; charset=utf-8", "invalid path"},
            {"/assets/sub%00/../app.js", 400, "text/plain; charset=utf-8", "invalid path"},
            {"/assets/alias.js", 200, "text/javascript", "console.log(1)"},
            {"/assets/absolute.js", 200, "text/javascript", "console.log(1)"},
            {"/assets/up.html", 200, "text/html", "<!doctype html>"},
            {"/assets/dist/assets/app.js", 200, "text/javascript", "console.log(1)"},
            {"/assets/out.js", 404, "text/plain; charset=utf-8", "not found"},
            {"/assets/relative-out.js", 404, "text/plain; charset=utf-8", "not found"},
            {"/assets/outdir/secret.js", 404, "text/plain; charset=utf-8", "not found"},
            {"/assets/etc/passwd", 404, "text/plain; charset=utf-8", "not found"},
            {"/assets/pipe.js", 404, "text/plain; charset=utf-8", "not found"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(dir + " " + c.target);
            const HttpReply reply = http_request(fixture.ui_sock, "GET", c.target);
            EXPECT_EQ(reply.status, c.status);
            EXPECT_EQ(reply.header("content-type"), c.content_type);
            EXPECT_EQ(reply.body, c.body);
        }
    }
}

// Covers two ways to fail, an index.html that does not exist and one that is not valid UTF-8; both
// must give the same answer and the same kind of log line.
TEST(DistMode, UnreadableIndexIsLoggedAndAnswered404) {
    TempDir missing;
    TempDir not_utf8;
    // The bytes FF and FE cannot occur anywhere in valid UTF-8.
    std::ofstream(not_utf8.path() + "/index.html") << "\xFF\xFE";
    for (const TempDir* dist : {&missing, &not_utf8}) {
        ServerFixture fixture;
        fixture.start({}, {"--dist", dist->path()});
        // Even a POST to an arbitrary path gets the 404 about the index here, not a 405.
        const HttpReply reply = http_request(fixture.ui_sock, "POST", "/anything");
        EXPECT_EQ(reply.status, 404);
        EXPECT_EQ(reply.body, "dist/index.html not found");
        // The leading space comes from the right-aligned level column. The expected text stops
        // after the path and colon, so the wording of the reason is left open.
        EXPECT_TRUE(fixture.server->wait_for_output(
            " WARN orvo_assistance_ui::routes: dual-mode: failed to read " + dist->path() +
            "/index.html: "));
    }
}

}  // namespace
}  // namespace orvo::test
