// Static files from the embedded store, and the prebuilt single-page application of --dist.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "app/blocking.hpp"
#include "assets/assets.hpp"
#include "common/os_error.hpp"
#include "common/socket_paths.hpp"
#include "common/utf8.hpp"
#include "routes/handlers.hpp"
#include "routes/pages.hpp"
#include "util/logging.hpp"

namespace orvo {

namespace {

struct FileRead {
    std::string bytes;
    std::string error;  // empty on success
};

// Reads the whole regular file open on `fd` and closes it; a directory or anything unreadable
// is an error.
FileRead read_open_file(int fd) {
    FileRead read;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        read.error = S_ISDIR(info.st_mode) ? "Is a directory (os error 21)" : "not a regular file";
        ::close(fd);
        return read;
    }
    read.bytes.resize(static_cast<std::size_t>(info.st_size));
    std::size_t done = 0;
    while (done < read.bytes.size()) {
        const ssize_t got = ::read(fd, read.bytes.data() + done, read.bytes.size() - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            read.error = got == 0 ? "the file ended early" : os_error_text(last_os_error());
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    ::close(fd);
    return read;
}

// Opened without waiting: a FIFO (nothing the directories should hold) must not hold up a
// thread of the pool until some writer appears.
FileRead read_whole_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return FileRead{{}, os_error_text(last_os_error())};
    }
    return read_open_file(fd);
}

// The path with every symbolic link, "." and ".." resolved, or nothing.
std::optional<std::string> real_path(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                         &std::free);
    return resolved ? std::optional<std::string>(resolved.get()) : std::nullopt;
}

// Reads a whole regular file that lies inside `root` once its symbolic links are followed: a
// link inside the directory is served, one that leads out of it reads as a missing file. The
// check is made on the file actually opened (its device and inode), so a link swapped between
// the check and the open does not lead out either.
FileRead read_file_inside(const std::string& root, const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return FileRead{{}, os_error_text(last_os_error())};
    }
    const auto real_root = real_path(root);
    const auto real_file = real_path(path);
    struct stat opened {};
    struct stat named {};
    const bool inside =
        real_root && real_file &&
        real_file->starts_with(real_root->ends_with('/') ? *real_root : *real_root + "/") &&
        ::fstat(fd, &opened) == 0 && ::stat(real_file->c_str(), &named) == 0 &&
        opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
    if (!inside) {
        ::close(fd);
        return FileRead{{}, "outside the directory"};
    }
    return read_open_file(fd);
}

}  // namespace

std::string rpc_path_from_base(std::string_view base_path) {
    if (base_path.empty()) {
        return "/rpc";
    }
    if (base_path.size() > 2 && base_path.ends_with("/ui")) {
        base_path.remove_suffix(3);  // "/ui" alone becomes empty
    }
    return std::string(base_path) + "/rpc/rpc";
}

void append_html_escaped(std::string& out, std::string_view text) {
    for (char c : text) {
        switch (c) {
            case '"':
                out += "&#34;";
                break;
            case '&':
                out += "&#38;";
                break;
            case '\'':
                out += "&#39;";
                break;
            case '<':
                out += "&#60;";
                break;
            case '>':
                out += "&#62;";
                break;
            default:
                out += c;
        }
    }
}

namespace {

std::size_t html_escaped_size(std::string_view text) {
    std::size_t size = text.size();
    for (char c : text) {
        if (c == '"' || c == '&' || c == '\'' || c == '<' || c == '>') {
            size += 4;  // every reference is five characters long
        }
    }
    return size;
}

}  // namespace

std::string render_page(const PageTemplate& page, std::string_view base_path) {
    const std::string rpc_path = rpc_path_from_base(base_path);
    const std::size_t base_size = html_escaped_size(base_path);
    const std::size_t rpc_size = html_escaped_size(rpc_path);
    std::size_t size = page.literal_size;
    for (const TemplatePart& part : page.parts) {
        size += part.slot == TemplateSlot::base_path  ? base_size
                : part.slot == TemplateSlot::rpc_path ? rpc_size
                                                      : 0;
    }
    std::string html;
    html.reserve(size);
    for (const TemplatePart& part : page.parts) {
        html += part.literal;
        if (part.slot == TemplateSlot::base_path) {
            append_html_escaped(html, base_path);
        } else if (part.slot == TemplateSlot::rpc_path) {
            append_html_escaped(html, rpc_path);
        }
    }
    return html;
}

namespace {

// A built-in page, or the dist application's index.html when one is configured.
asio::awaitable<Response> page_or_dist_index(const PageTemplate& page, const BasePath& base_path,
                                             const AppState& state) {
    if (state.dist_dir) {
        co_return co_await serve_dist_index(*state.dist_dir);
    }
    co_return page_response(page, base_path.value);
}

}  // namespace

Response page_response(const PageTemplate& page, std::string_view base_path) {
    try {
        return Response{
            200, {{"content-type", "text/html; charset=utf-8"}}, render_page(page, base_path)};
    } catch (const std::exception& error) {
        return text_response(500, fmt::format("Template rendering error: {}", error.what()));
    }
}

asio::awaitable<Response> chat_page(const BasePath& base_path, const AppState& state) {
    return page_or_dist_index(chat_template, base_path, state);
}

asio::awaitable<Response> editor_page(const BasePath& base_path, const AppState& state) {
    return page_or_dist_index(editor_template, base_path, state);
}

asio::awaitable<Response> dashboard_page(const BasePath& base_path, const AppState& state) {
    return page_or_dist_index(dashboard_template, base_path, state);
}

Response static_files(std::string_view path) {
    const auto data = assets::StaticAssets::get(path);
    if (!data) {
        return Response{404, {}, std::string()};
    }
    return Response{200, {{"content-type", std::string(assets::media_type_for(path))}}, *data};
}

asio::awaitable<Response> serve_dist_index(std::string dist_dir) {
    const std::string path = join_path(dist_dir, "index.html");
    // A named reader (g++ 12: see util/coroutines.hpp).
    auto reader = [path] { return read_whole_file(path); };
    FileRead read = co_await run_blocking(std::move(reader));
    if (read.error.empty() && !is_valid_utf8(read.bytes)) {
        read.error = "stream did not contain valid UTF-8";
    }
    if (!read.error.empty()) {
        logging::routes_log().warn("dual-mode: failed to read {}: {}", utf8_lossy(path),
                                   read.error);
        co_return text_response(404, "dist/index.html not found");
    }
    co_return Response{200, {{"content-type", "text/html; charset=utf-8"}}, std::move(read.bytes)};
}

asio::awaitable<Response> dist_assets(const AppState& state, std::string path) {
    if (!state.dist_dir) {
        co_return text_response(404, "no dist configured");
    }
    // Every piece stays below assets/: no "..", no absolute path. A NUL would end the name the
    // file system sees before the name whose extension gives the media type.
    bool escapes = path.starts_with('/') || path.find('\0') != std::string::npos;
    for (std::size_t start = 0; start <= path.size() && !escapes;) {
        const std::size_t slash = std::min(path.find('/', start), path.size());
        escapes = std::string_view(path).substr(start, slash - start) == "..";
        start = slash + 1;
    }
    if (escapes) {
        co_return text_response(400, "invalid path");
    }
    const std::string file = join_path(join_path(*state.dist_dir, "assets"), path);
    auto reader = [root = *state.dist_dir, file] { return read_file_inside(root, file); };
    FileRead read = co_await run_blocking(std::move(reader));
    if (!read.error.empty()) {
        co_return text_response(404, "not found");
    }
    co_return Response{
        200, {{"content-type", std::string(assets::media_type_for(file))}}, std::move(read.bytes)};
}

asio::awaitable<Response> spa_fallback(const AppState& state) {
    if (!state.dist_dir) {
        co_return text_response(404, "no route matched");
    }
    co_return co_await serve_dist_index(*state.dist_dir);
}

}  // namespace orvo
