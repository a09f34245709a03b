/*
 * Checks the built-in assets and the page templates by calling their functions directly, without a
 * server process. The first half covers the asset table and the choice of media types; the second
 * covers how a base path becomes an RPC path and how render_page writes both into the HTML. The
 * page tests work on the finished text, searching it or counting pieces with count_of. Several
 * tables are contracts kept by hand: the served file names, the element ids used by client scripts
 * and the order of the chat page. A change to assets or templates has to be matched here.
 */
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "assets/assets.hpp"
#include "routes/pages.hpp"

namespace orvo::assets {
namespace {

TEST(StaticAssets, SortedAndLookedUpByWholeName) {
    const auto entries = StaticAssets::entries();
    ASSERT_FALSE(entries.empty());
    for (std::size_t i = 1; i < entries.size(); ++i) {
        // Strictly less, so the test rejects duplicate names as well as a wrong order.
        EXPECT_LT(entries[i - 1].name, entries[i].name);
    }
    EXPECT_EQ(StaticAssets::get("js/vendor/.gitignore"), "*.map\n");
    // A backslash counts as a separator and finds the same entry as "js/marked.min.js". The size
    // pins the exact vendored file, so replacing that file means changing this number.
    EXPECT_EQ(StaticAssets::get("js\\marked.min.js")->size(), 39589u);
    // Names must match in full: different case, a leading slash, dot segments, a missing
    // extension, a bare directory and the empty name all find nothing. Dot segments are not
    // resolved, even where they would lead back to an existing entry. The last name is linked by
    // the chat page but is not part of the set.
    for (const char* missing :
         {"JS/marked.min.js", "/js/marked.min.js", "js/./marked.min.js", "js/../js/marked.min.js",
          "js/marked.min", "js/", "", "js/huddle.js"}) {
        SCOPED_TRACE(missing);
        EXPECT_FALSE(StaticAssets::get(missing));
    }
}

// The whole served set: the vendored files, our own files under web/static/ (the dotfile too),
// the chat sheet, and the four bundles web/build.mjs makes under their served names.
TEST(StaticAssets, HoldExactlyTheServedSet) {
    std::vector<std::string_view> names;
    for (const StaticAsset& entry : StaticAssets::entries())
        names.push_back(entry.name);
    // The vectors are compared element by element, so a new file must be added at its sorted
    // place. Order goes by byte value: '-' comes before '.', which puts "bootstrap-icons.min.css"
    // ahead of "bootstrap.min.css", and '.' comes before letters, which puts ".gitignore" first in
    // its directory.
    const std::vector<std::string_view> expected{
        "css/bootstrap-icons.min.css",
        "css/bootstrap.min.css",
        "css/chat.css",
        "css/dashboard.css",
        "css/fonts/bootstrap-icons.woff",
        "css/fonts/bootstrap-icons.woff2",
        "css/github-dark.min.css",
        "css/github.min.css",
        "css/markdown.css",
        "css/unpoly.min.css",
        "favicon.svg",
        "js/bootstrap.bundle.min.js",
        "js/chat-app.js",
        "js/connection-status.js",
        "js/dashboard.js",
        "js/highlight.min.js",
        "js/marked.min.js",
        "js/mermaid.min.js",
        "js/purify.min.js",
        "js/unpoly.min.js",
        "js/vendor/.gitignore",
        "js/vendor/collab-editor.min.js",
        "js/vendor/livekit-client.min.js",
    };
    EXPECT_EQ(names, expected);

    // Our client scripts assign their page globals themselves, in strict mode; the editor
    // defines its one global.
    for (const char* own : {"js/chat-app.js", "js/connection-status.js", "js/dashboard.js"}) {
        SCOPED_TRACE(own);
        // value_or turns a missing asset into an empty text, so the check fails with the traced
        // name instead of reading an empty optional.
        EXPECT_TRUE(StaticAssets::get(own).value_or("").starts_with("\"use strict\";"));
    }
    const std::string_view editor =
        StaticAssets::get("js/vendor/collab-editor.min.js").value_or("");
    // The message shows at most the first 40 characters, since the bundle itself would flood the
    // output.
    EXPECT_TRUE(editor.starts_with("var CollabEditor=")) << editor.substr(0, 40);
}

TEST(MediaTypes, ListedRowsWinAndEverythingElseFallsBack) {
    struct Case {
        const char* path;
        const char* type;
    };
    // Only what follows the last dot of the last path segment counts, in any letter case:
    // "app.js.map" is judged by "map", and the dot in "dir.d/file" is ignored. A name with no
    // extension, an empty one as in "trailing." or an unknown one gets application/octet-stream.
    // Note that "js" and "mjs" map to different types, as do "woff" and "woff2", so these rows
    // cannot be merged.
    const std::vector<Case> cases{
        {"app.css", "text/css"},
        {"a/b/app.js", "text/javascript"},
        {"m.mjs", "application/javascript"},
        {"i.svg", "image/svg+xml"},
        {"f.woff", "application/font-woff"},
        {"f.woff2", "font/woff2"},
        {"f.ttf", "font/ttf"},
        {"index.html", "text/html"},
        {"x.htm", "text/html"},
        {"d.json", "application/json"},
        {"app.wasm", "application/wasm"},
        {"app.js.map", "text/plain"},
        {"r.txt", "text/plain"},
        {"p.png", "image/png"},
        {"p.jpg", "image/jpeg"},
        {"p.gif", "image/gif"},
        {"p.webp", "image/webp"},
        {"favicon.ico", "image/x-icon"},
        {"feed.xml", "text/xml"},
        {"site.webmanifest", "application/manifest+json"},
        {"APP.JS", "text/javascript"},
        {"js\\x.Css", "text/css"},
        {"doc.pdf", "application/pdf"},
        {"js/vendor/.gitignore", "application/octet-stream"},
        {"Makefile", "application/octet-stream"},
        {"x.unknownext", "application/octet-stream"},
        {"dir.d/file", "application/octet-stream"},
        {"trailing.", "application/octet-stream"},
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
    // A final segment "/ui" is removed before "/rpc/rpc" is added: "/apps/collab/ui" and
    // "/apps/collab" both give "/apps/collab/rpc/rpc". Only the empty base gives the short "/rpc";
    // "/ui" becomes empty after the removal but still gives "/rpc/rpc". "/build" shows that the
    // letters "ui" inside a segment are left alone.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"", "/rpc"},         {"/apps/collab/ui", "/apps/collab/rpc/rpc"},
        {"/ui", "/rpc/rpc"},  {"/apps/collab", "/apps/collab/rpc/rpc"},
        {"/x", "/x/rpc/rpc"}, {"/build", "/build/rpc/rpc"},
    };
    for (const auto& [base, rpc] : cases) {
        EXPECT_EQ(rpc_path_from_base(base), rpc) << base;
    }
}

// Moves on by one character after each match, so overlapping occurrences are counted separately.
// The tests use it where a piece must appear an exact number of times, which a plain find could
// not show.
std::size_t count_of(std::string_view text, std::string_view piece) {
    std::size_t count = 0;
    for (std::size_t at = text.find(piece); at != std::string_view::npos;
         at = text.find(piece, at + 1)) {
        ++count;
    }
    return count;
}

struct PageCase {
    const char* name;
    const PageTemplate* page;
    // How often "/static/" may occur in the rendered page. Adding or removing a link in a template
    // changes this number.
    std::size_t static_links;
};

// The 11 of the chat page are the two style sheets and nine scripts that the load order test below
// names one by one.
const PageCase pages[] = {
    {"chat", &chat_template, 11},
    {"editor", &editor_template, 5},
    {"dashboard", &dashboard_template, 15},
};

// Renders each page under each prefix, so a template that misses one of the two values, or writes
// it unescaped, fails under its own trace label.
TEST(Pages, BothValuesAreWrittenEscapedInEveryPlace) {
    struct Prefix {
        std::string base_path;
        std::string written_base;
        std::string written_rpc;
    };
    // The expected texts are spelled out instead of computed, so they do not depend on the code
    // under test. The last row holds the five characters that need escaping in HTML, each written
    // as a decimal reference, for example & as &#38;. Its RPC path shows that "/ui" is also
    // removed when the rest of the base needs escaping.
    const std::vector<Prefix> prefixes{
        {"", "", "/rpc"},
        {"/ui", "/ui", "/rpc/rpc"},
        {"/apps/x/ui", "/apps/x/ui", "/apps/x/rpc/rpc"},
        {"/a&\"<'>/ui", "/a&#38;&#34;&#60;&#39;&#62;/ui", "/a&#38;&#34;&#60;&#39;&#62;/rpc/rpc"},
    };
    for (const PageCase& page : pages) {
        for (const Prefix& prefix : prefixes) {
            SCOPED_TRACE(std::string(page.name) + " under \"" + prefix.base_path + "\"");
            const std::string html = render_page(*page.page, prefix.base_path);
            EXPECT_EQ(
                count_of(html, "<meta name=\"base-path\" content=\"" + prefix.written_base + "\">"),
                1u);
            EXPECT_EQ(
                count_of(html, "<meta name=\"rpc-path\" content=\"" + prefix.written_rpc + "\">"),
                1u);
            // The piece begins with the equals sign and quote of an attribute, so the base must
            // stand directly at the start of the value. The next check counts the bare "/static/":
            // equal totals mean that no link lacks the prefix.
            EXPECT_EQ(count_of(html, "=\"" + prefix.written_base + "/static/"), page.static_links);
            EXPECT_EQ(count_of(html, "/static/"), page.static_links);  // nothing else is prefixed
            // Neither an unreplaced placeholder nor a zero byte may remain in the output.
            EXPECT_EQ(html.find("{{"), std::string::npos);
            EXPECT_EQ(html.find('\0'), std::string::npos);
            // One allocation: the buffer was reserved at the final size.
            EXPECT_EQ(html.capacity(), html.size());
        }
    }
}

TEST(Pages, EveryElementTheClientScriptsLookUpIsThere) {
    // Lists the ids by page. The client scripts are not read here, so an id that a script newly
    // looks up must be added by hand. The same id may stand under two pages, as "ws-name" and
    // "msg-input" do, because each page is a document of its own.
    const std::vector<std::pair<const PageTemplate*, std::vector<std::string_view>>> contracts{
        {&chat_template,
         {"app",
          "ws-header",
          "ws-name",
          "ws-dropdown",
          "channel-search",
          "sidebar-nav",
          "channels-list",
          "channels-list-caret",
          "canvas-list",
          "canvas-list-caret",
          "dm-list",
          "dm-list-caret",
          "sidebar-user",
          "main-panel",
          "welcome-screen",
          "channel-view",
          "ch-header-name",
          "ch-header-desc",
          "huddle-btn",
          "huddle-btn-label",
          "notif-btn",
          "notif-badge",
          "members-btn",
          "member-count",
          "messages-container",
          "scroll-bottom-btn",
          "huddle-bar",
          "huddle-bar-title",
          "huddle-participants",
          "huddle-mute-btn",
          "huddle-audio-sink",
          "typing-indicator",
          "msg-input",
          "send-btn",
          "mention-popup",
          "thread-panel",
          "thread-messages",
          "thread-input",
          "thread-send-btn",
          "emoji-picker",
          "emoji-search",
          "emoji-grid",
          "user-picker",
          "user-picker-list",
          "conn-status-dot",
          "conn-status-label",
          "canvas-picker-modal",
          "canvas-picker-search",
          "canvas-picker-list"}},
        {&editor_template,
         {"editor-root", "editor-header", "save-btn", "editor-toolbar", "editor-labels",
          "editor-panes", "editor-source", "editor-preview", "editor-status"}},
        {&dashboard_template,
         {"status-dot",
          "status-label",
          "theme-toggle",
          "theme-icon",
          "main-tabs",
          "badge-workspaces",
          "badge-channels",
          "badge-users",
          "badge-messages",
          "badge-documents",
          "badge-groups",
          "toast-container",
          "global-stats-sidebar",
          "stat-workspaces",
          "stat-channels",
          "stat-users",
          "stat-messages",
          "stat-documents",
          "stat-groups",
          "stat-uptime",
          "sidebar-refresh-spinner",
          "last-updated",
          "tab-overview",
          "stat-health",
          "recent-workspaces",
          "recent-users",
          "tab-workspaces",
          "ws-table",
          "tab-channels",
          "ch-ws-select",
          "ch-table",
          "tab-users",
          "user-table",
          "tab-messages",
          "msg-ws-select",
          "msg-ch-select",
          "msg-user-select",
          "ws-status",
          "msg-list",
          "msg-input",
          "tab-documents",
          "doc-ws-select",
          "doc-table",
          "doc-detail-panel",
          "doc-detail-title",
          "doc-edit-btn",
          "doc-popout-btn",
          "doc-detail-meta",
          "doc-detail-body",
          "tab-groups",
          "grp-search",
          "grp-ws-select",
          "grp-table",
          "grp-detail-panel",
          "grp-detail-title",
          "grp-detail-info",
          "grp-member-table",
          "grp-add-member-type",
          "grp-add-member-id",
          "grp-resolved-members",
          "right-admin",
          "right-workspace_manage",
          "right-channel_manage",
          "right-workspace_admin",
          "right-group_manage",
          "right-channel_manage-ws",
          "right-workspace_admin-ws",
          "right-channel_manage-ws-select",
          "right-workspace_admin-ws-select",
          "grp-rights-status",
          "tab-api-docs",
          "docs-sidebar",
          "docs-nav",
          "docs-content",
          "api-docs-content",
          "createWsModal",
          "ws-name",
          "ws-desc",
          "editWsModal",
          "edit-ws-id",
          "edit-ws-name",
          "edit-ws-desc",
          "createChModal",
          "ch-name",
          "ch-desc",
          "ch-kind",
          "ch-private",
          "editChModal",
          "edit-ch-id",
          "edit-ch-name",
          "edit-ch-desc",
          "createUserModal",
          "user-name",
          "user-email",
          "user-alias",
          "editUserModal",
          "edit-user-id",
          "edit-user-name",
          "edit-user-email",
          "edit-user-status",
          "edit-user-status-text",
          "edit-user-alias",
          "createDocModal",
          "doc-title",
          "doc-content",
          "doc-content-preview",
          "editDocModal",
          "edit-doc-id",
          "edit-doc-title",
          "edit-doc-content",
          "edit-doc-content-preview",
          "mdEditorModal",
          "md-editor-title",
          "md-editor-doc-id",
          "md-editor-mode",
          "md-editor-save-btn",
          "md-editor-line-numbers",
          "md-editor-source",
          "md-editor-preview",
          "md-editor-stats",
          "md-editor-cursor",
          "createGroupModal",
          "grp-name",
          "grp-desc",
          "grp-global",
          "grp-create-ws-select",
          "editGroupModal",
          "edit-grp-id",
          "edit-grp-name",
          "edit-grp-desc",
          "edit-grp-global",
          "edit-grp-ws-select",
          "editMsgModal",
          "edit-msg-id",
          "edit-msg-content",
          "ctx-menu",
          "ctx-edit-btn",
          "ctx-archive-btn",
          "ctx-delete-btn",
          "hljs-theme-dark",
          "hljs-theme-light"}},
    };
    for (const auto& [page, ids] : contracts) {
        // Only ids are examined, so one rendering with the empty base is enough.
        const std::string html = render_page(*page, "");
        for (std::string_view id : ids) {
            const std::size_t expected = id == "stat-uptime" ? 2 : 1;  // sidebar and overview card
            // The leading space and the closing quote make this match whole ids: "edit-ws-name"
            // does not count as "ws-name". The count must be exact, because a lookup by id returns
            // only one element and a duplicate would hide the other.
            EXPECT_EQ(count_of(html, " id=\"" + std::string(id) + "\""), expected) << id;
        }
    }
}

TEST(Pages, LoadOrderOfTheChatPage) {
    const std::string html = render_page(chat_template, "");
    // Plain scripts run in document order, so a library has to stand before the inline code that
    // uses it: mermaid.min.js before "mermaid.initialize", and chat-app.js before
    // "CollabChat.init()". A new script belongs in this list at the place where it must load.
    const std::vector<std::string_view> in_order{"<meta charset=\"utf-8\">",
                                                 "name=\"viewport\"",
                                                 "name=\"base-path\"",
                                                 "name=\"rpc-path\"",
                                                 "<title>Orvo Collab</title>",
                                                 "rel=\"icon\"",
                                                 "/static/css/bootstrap-icons.min.css",
                                                 "/static/css/github-dark.min.css",
                                                 "/static/js/marked.min.js",
                                                 "/static/js/purify.min.js",
                                                 "/static/js/highlight.min.js",
                                                 "/static/js/mermaid.min.js",
                                                 "window.__orvoCollabTheme = theme",
                                                 "mermaid.initialize",
                                                 "<style>",
                                                 "</head>",
                                                 "id=\"user-picker-list\"",
                                                 "/static/js/vendor/livekit-client.min.js",
                                                 "/static/js/huddle.js",
                                                 "/static/js/chat-app.js",
                                                 "CollabChat.init()",
                                                 "/static/js/bootstrap.bundle.min.js",
                                                 "/static/js/connection-status.js",
                                                 "startConnectionStatusPoller({",
                                                 "id=\"canvas-picker-modal\""};
    std::size_t at = 0;
    for (std::string_view piece : in_order) {
        // Each search starts where the previous match ended, so a piece that occurs only earlier
        // in the page counts as missing.
        const std::size_t found = html.find(piece, at);
        // Stops at the first failure, because `found` would then be npos and the position computed
        // from it useless for the remaining pieces.
        ASSERT_NE(found, std::string::npos) << piece << " missing or out of order";
        at = found + piece.size();
    }
    // The inline sheet and css/chat.css come from one source.
    EXPECT_NE(html.find("--sidebar-active: #1e3a5f"), std::string::npos);
    const auto scoped = assets::StaticAssets::get("css/chat.css");
    // Has to be an ASSERT, since the next line dereferences the optional.
    ASSERT_TRUE(scoped);
    EXPECT_NE(scoped->find("#app .messages-container"), std::string_view::npos);
}

TEST(Pages, DashboardLeavesTheHostBridgeAtTheRoot) {
    // Under the prefix the link must stay exactly as it is without one: this style sheet is
    // addressed at the root of the host, not below the base path. Comparing the whole tag makes a
    // prefixed href fail.
    for (const char* base : {"", "/apps/x/ui"}) {
        const std::string html = render_page(dashboard_template, base);
        EXPECT_EQ(count_of(html, "<link rel=\"stylesheet\" href=\"/orvo-bootstrap-bridge.css\">"),
                  1u);
        // The page holds a light and a dark highlighting sheet; the light one must start disabled,
        // so that both do not apply at once.
        EXPECT_NE(html.find("id=\"hljs-theme-light\" disabled>"), std::string::npos);
    }
}

}  // namespace
}  // namespace orvo
