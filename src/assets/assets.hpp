#pragma once

// The files the pages load, compiled into the program: one read-only table sorted by name, and
// the table of file-name extensions to media types.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace orvo::assets {

struct StaticAsset {
    std::string_view name;  // relative path with "/" separators, e.g. "js/marked.min.js"
    std::string_view data;  // the file's bytes, alive for the whole process
};

struct MediaTypeRow {
    std::string_view extension;  // lower case, no dot
    std::string_view media_type;
};

// Generated at build time.
extern const StaticAsset static_asset_entries[];
extern const std::size_t static_asset_count;
extern const MediaTypeRow media_type_rows[];
extern const std::size_t media_type_row_count;

struct StaticAssets {
    // Every entry, in byte order of the names.
    static std::span<const StaticAsset> entries();

    // The bytes of the entry named exactly `path` once backslashes read as "/"; nothing else
    // (no case folding, no leading "/" stripped, no "." or ".." resolved) matches.
    static std::optional<std::string_view> get(std::string_view path);
};

// Where embedded bytes can be found in a file, for sendfile(2).
struct FileSlice {
    int fd;
    std::uint64_t offset;
};

// The embedded store as one sealed memory file (made on first use) and the place of `bytes`
// in it; nothing when `bytes` does not lie in the store or the file cannot be made. Kernels
// that splice file pages into sockets then send large files without copying them per response.
std::optional<FileSlice> file_slice_of(std::string_view bytes);

// The media type for a file name: from the extension of its last path component (none when
// that component starts with the dot), matched without regard to ASCII case;
// "application/octet-stream" when there is no extension or it is unknown.
std::string_view media_type_for(std::string_view path);

}  // namespace orvo::assets
