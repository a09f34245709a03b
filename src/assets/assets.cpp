/*
 * Finds embedded files by name and media types by extension, each by binary search over a table
 * that must stay sorted in byte order. The bytes StaticAssets::get returns can go to
 * file_slice_of, which turns their address into an offset within a memory file filled from the
 * same store. It therefore needs the original view: a copy of the bytes lies outside the store and
 * yields nothing.
 */
#include "assets/assets.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string>

extern "C" const char orvo_static_assets_begin[];
extern "C" const char orvo_static_assets_end[];

namespace orvo::assets {

namespace {

constexpr std::string_view octet_stream = "application/octet-stream";

// A sealed memory file holding the whole store, or -1 when the kernel offers none.
int make_store_file() {
    const int fd = ::memfd_create("orvo-static-assets", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) {
        return -1;
    }
    const char* bytes = orvo_static_assets_begin;
    std::size_t left = static_cast<std::size_t>(orvo_static_assets_end - orvo_static_assets_begin);
    // One write may take fewer bytes than asked, so the loop advances by what was written; an
    // interrupted call is repeated from the same place.
    while (left > 0) {
        const ssize_t written = ::write(fd, bytes, left);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            ::close(fd);
            return -1;
        }
        bytes += written;
        left -= static_cast<std::size_t>(written);
    }
    ::fcntl(fd, F_ADD_SEALS, F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE);
    return fd;
}

}  // namespace

std::optional<FileSlice> file_slice_of(std::string_view bytes) {
    if (bytes.data() < orvo_static_assets_begin ||
        bytes.data() + bytes.size() > orvo_static_assets_end) {
        return std::nullopt;
    }
    // A failure is kept as well: after one -1, later calls return nothing without trying again.
    static const int store_file = make_store_file();  // made once, kept for the process
    if (store_file < 0) {
        return std::nullopt;
    }
    return FileSlice{store_file,
                     static_cast<std::uint64_t>(bytes.data() - orvo_static_assets_begin)};
}

std::span<const StaticAsset> StaticAssets::entries() {
    return {static_asset_entries, static_asset_count};
}

std::optional<std::string_view> StaticAssets::get(std::string_view path) {
    // Declared outside the branch because path may view this string until the search ends.
    std::string with_slashes;
    if (path.find('\\') != std::string_view::npos) {
        with_slashes.assign(path);
        std::replace(with_slashes.begin(), with_slashes.end(), '\\', '/');
        path = with_slashes;
    }
    const std::string_view name = path;
    const auto table = entries();
    const auto found = std::lower_bound(
        table.begin(), table.end(), name,
        [](const StaticAsset& entry, std::string_view wanted) { return entry.name < wanted; });
    // lower_bound stops at the first name not less than the wanted one, so a missing name lands on
    // a neighbour or the end.
    if (found == table.end() || found->name != name) {
        return std::nullopt;
    }
    return found->data;
}

std::string_view media_type_for(std::string_view path) {
    const std::size_t slash = path.find_last_of('/');
    const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::size_t dot = last.find_last_of('.');
    // In "a/.css" the dot is at 0 and counts as no extension; "app.min.js" yields "js".
    if (dot == std::string_view::npos || dot == 0) {
        return octet_stream;
    }
    const std::string_view given = last.substr(dot + 1);
    std::array<char, 64> lowered;
    // Checked before the copy, which would otherwise run past the 64-byte buffer.
    if (given.size() > lowered.size()) {
        return octet_stream;  // longer than any extension in the table
    }
    std::transform(given.begin(), given.end(), lowered.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    const std::string_view extension(lowered.data(), given.size());
    const std::span<const MediaTypeRow> rows(media_type_rows, media_type_row_count);
    const auto found = std::lower_bound(
        rows.begin(), rows.end(), extension,
        [](const MediaTypeRow& row, std::string_view wanted) { return row.extension < wanted; });
    if (found == rows.end() || found->extension != extension) {
        return octet_stream;
    }
    return found->media_type;
}

}  // namespace orvo::assets
