#include <gtest/gtest.h>

#include "assets/assets.hpp"
#include "routes/pages.hpp"

namespace orvo::assets {
namespace {

TEST(StaticAssets, SortedAndLookedUpByWholeName) {
    const auto entries = StaticAssets::entries();
    ASSERT_FALSE(entries.empty());
    for (std::size_t i = 1; i < entries.size(); ++i) {
        EXPECT_LT(entries[i - 1].name, entries[i].name);
    }
    EXPECT_EQ(StaticAssets::get("js/vendor/.gitignore"), "*.map\n");
    EXPECT_EQ(StaticAssets::get("js\\marked.min.js")->size(), 39589u);
    for (const char* missing : {"JS/marked.min.js", "/js/marked.min.js", "js/./marked.min.js",
                                "js/../js/marked.min.js", "js/marked.min", "js/", "", "js/huddle.js"}) {
        SCOPED_TRACE(missing);
        EXPECT_FALSE(StaticAssets::get(missing));
    }
}

TEST(MediaTypes, ListedRowsWinAndEverythingElseFallsBack) {
    struct Case {
        const char* path;
        const char* type;
    };
    const std::vector<Case> cases{
        {"app.css", "text/css"},           {"a/b/app.js", "text/javascript"},
        {"m.mjs", "application/javascript"}, {"i.svg", "image/svg+xml"},
        {"f.woff", "application/font-woff"}, {"f.woff2", "font/woff2"},
        {"f.ttf", "font/ttf"},             {"index.html", "text/html"},
        {"x.htm", "text/html"},            {"d.json", "application/json"},
        {"app.wasm", "application/wasm"},  {"app.js.map", "text/plain"},
        {"r.txt", "text/plain"},           {"p.png", "image/png"},
        {"p.jpg", "image/jpeg"},           {"p.gif", "image/gif"},
        {"p.webp", "image/webp"},          {"favicon.ico", "image/x-icon"},
        {"feed.xml", "text/xml"},          {"site.webmanifest", "application/manifest+json"},
        {"APP.JS", "text/javascript"},     {"js\\x.Css", "text/css"},
        {"doc.pdf", "application/pdf"},    {"js/vendor/.gitignore", "application/octet-stream"},
        {"Makefile", "application/octet-stream"}, {"x.unknownext", "application/octet-stream"},
        {"dir.d/file", "application/octet-stream"}, {"trailing.", "application/octet-stream"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(media_type_for(c.path), c.type);
    }
}

}  // namespace
}  // namespace orvo::assets

namespace orvo {
namespace {

TEST(Pages, RpcPathFromBase) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"", "/rpc"},
        {"/apps/collab/ui", "/apps/collab/rpc/rpc"},
        {"/ui", "/rpc/rpc"},
        {"/apps/collab", "/apps/collab/rpc/rpc"},
        {"/x", "/x/rpc/rpc"},
        {"/build", "/build/rpc/rpc"},
    };
    for (const auto& [base, rpc] : cases) {
        EXPECT_EQ(rpc_path_from_base(base), rpc) << base;
    }
}

TEST(Pages, EditorRendersBothValuesEscapedEverywhere) {
    const std::string page = render_page(editor_template, "/a&\"<'>/ui");
    const std::string escaped = "/a&#38;&#34;&#60;&#39;&#62;/ui";
    EXPECT_NE(page.find("<meta name=\"base-path\" content=\"" + escaped + "\">"), std::string::npos);
    EXPECT_NE(page.find("<meta name=\"rpc-path\" content=\"/a&#38;&#34;&#60;&#39;&#62;/rpc/rpc\">"),
              std::string::npos);
    std::size_t prefixed = 0;
    for (std::size_t at = page.find(escaped + "/static/"); at != std::string::npos;
         at = page.find(escaped + "/static/", at + 1)) {
        ++prefixed;
    }
    EXPECT_EQ(prefixed, 5u);
    EXPECT_EQ(page.find("{{"), std::string::npos);
    const std::string root = render_page(editor_template, "");
    EXPECT_NE(root.find("href=\"/static/css/bootstrap-icons.min.css\""), std::string::npos);
    EXPECT_NE(root.find("<meta name=\"rpc-path\" content=\"/rpc\">"), std::string::npos);
}

}  // namespace
}  // namespace orvo
