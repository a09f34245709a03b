/*
 * Decides how a stored file is presented to a browser and whether a caller may read it or attach
 * it to a message. Presentation is pure text work: the declared type is reduced to a lower-case
 * type/subtype, which then picks the Content-Type and the inline flag. Access starts from the
 * file's row; a caller who is not the uploader is checked against the channels of the live
 * messages holding the file, until one is readable.
 */
#include "attachments.hpp"

#include <algorithm>
#include <array>

#include "records.hpp"

namespace orvo::backend {

namespace {

// RFC 9110 token characters.
bool is_token_char(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') ||
           (byte >= 'A' && byte <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), is_token_char);
}

std::string_view trimmed_ows(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    // Blank text stops here; otherwise npos would go into the length computed below.
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// found tells a missing file from one whose uploaded_by is NULL, since the optional is empty in
// both cases.
struct StoredFile {
    bool found = false;
    std::optional<std::uint64_t> uploaded_by;
};

StoredFile stored_file(Database& db, std::uint64_t attachment_id) {
    Statement& row =
        db.query(R"sql(SELECT uploaded_by FROM attachments WHERE id = ?1)sql", attachment_id);
    StoredFile file;
    if (row.step()) {
        file.found = true;
        file.uploaded_by = row.optional_id(0);
    }
    // Only one row was stepped, so the statement is still open; the reset ends its read.
    row.finish();
    return file;
}

// The channels of the live messages the file was posted with.
std::vector<std::uint64_t> channels_posted_in(Database& db, std::uint64_t attachment_id) {
    Statement& rows = db.query(
        R"sql(
            SELECT DISTINCT m.channel_id FROM message_attachments ma
            JOIN messages m ON m.id = ma.message_id
            WHERE ma.attachment_id = ?1 AND m.deleted_at IS NULL)sql",
        attachment_id);
    // Collected in full first, so that no cursor is open while the channels are checked with
    // queries of their own.
    std::vector<std::uint64_t> channels;
    while (rows.step()) {
        channels.push_back(rows.id(0));
    }
    return channels;
}

// Needs a caller, since it dereferences it; both public checks settle the call without identity
// before coming here.
bool may_read_channel(CallContext& context, std::uint64_t channel_id) {
    const ChannelInfo channel = channel_info(context.db, channel_id);
    return !channel.is_private || is_channel_member(context.db, channel.id, context.caller->id) ||
           context.caller_is_admin();
}

bool readable_through_a_message(CallContext& context, std::uint64_t attachment_id) {
    for (const std::uint64_t channel : channels_posted_in(context.db, attachment_id)) {
        if (may_read_channel(context, channel)) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::optional<std::string> parse_media_type(std::string_view declared) {
    // " Image/PNG ; q=1" is cut at the semicolon and trimmed to "Image/PNG", then folded to
    // "image/png" below. Without a semicolon, find gives npos and substr keeps the whole text.
    const std::string_view essence = trimmed_ows(declared.substr(0, declared.find(';')));
    const std::size_t slash = essence.find('/');
    // The split is at the first slash, so a second one lands in the subtype and is refused there,
    // as are the comma and space of a list.
    if (slash == std::string_view::npos || !is_token(essence.substr(0, slash)) ||
        !is_token(essence.substr(slash + 1))) {
        return std::nullopt;
    }
    std::string folded(essence);
    for (char& c : folded) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return folded;
}

AttachmentPresentation attachment_presentation(std::string_view stored_type) {
    static constexpr std::array<std::string_view, 4> passive_images{"image/png", "image/jpeg",
                                                                    "image/gif", "image/webp"};
    const auto type = parse_media_type(stored_type);
    if (!type) {
        return {"application/octet-stream", false};
    }
    if (*type == "text/plain") {
        return {"text/plain; charset=utf-8", true};
    }
    const bool passive =
        std::find(passive_images.begin(), passive_images.end(), *type) != passive_images.end();
    return {*type, passive};
}

bool may_read_attachment(CallContext& context, std::uint64_t attachment_id) {
    const StoredFile file = stored_file(context.db, attachment_id);
    if (!file.found) {
        return false;
    }
    // An empty uploaded_by never equals an id, so a file without an uploader is readable only
    // through a message.
    if (!context.caller || file.uploaded_by == context.caller->id) {
        return true;
    }
    return readable_through_a_message(context, attachment_id);
}

void check_can_attach(CallContext& context, std::uint64_t attachment_id) {
    const StoredFile file = stored_file(context.db, attachment_id);
    const bool allowed = file.found && (!context.caller || file.uploaded_by == context.caller->id ||
                                        readable_through_a_message(context, attachment_id));
    if (!allowed) {
        throw not_found("attachment", attachment_id);
    }
}

}  // namespace orvo::backend
