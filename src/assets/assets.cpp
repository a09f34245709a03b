#include "assets/assets.hpp"

#include <algorithm>
#include <string>

namespace orvo::assets {

namespace {

constexpr std::string_view octet_stream = "application/octet-stream";

}  // namespace

std::span<const StaticAsset> StaticAssets::entries() {
    return {static_asset_entries, static_asset_count};
}

std::optional<std::string_view> StaticAssets::get(std::string_view path) {
    std::string name(path);
    std::replace(name.begin(), name.end(), '\\', '/');
    const auto table = entries();
    const auto found = std::lower_bound(
        table.begin(), table.end(), name,
        [](const StaticAsset& entry, const std::string& wanted) { return entry.name < wanted; });
    if (found == table.end() || found->name != name) {
        return std::nullopt;
    }
    return found->data;
}

std::string_view media_type_for(std::string_view path) {
    const std::size_t slash = path.find_last_of('/');
    const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::size_t dot = last.find_last_of('.');
    if (dot == std::string_view::npos || dot == 0) {
        return octet_stream;
    }
    std::string extension(last.substr(dot + 1));
    for (char& c : extension) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    const std::span<const MediaTypeRow> rows(media_type_rows, media_type_row_count);
    const auto found = std::lower_bound(
        rows.begin(), rows.end(), extension,
        [](const MediaTypeRow& row, const std::string& wanted) { return row.extension < wanted; });
    if (found == rows.end() || found->extension != extension) {
        return octet_stream;
    }
    return found->media_type;
}

}  // namespace orvo::assets
