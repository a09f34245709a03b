#pragma once

// How a stored file is served, and who may read or post it.
//
// A file is shown in the browser only when its type cannot run script: PNG, JPEG, GIF and WebP
// images, and plain text. Everything else (SVG and HTML among them) is a download. The media
// type is whatever the uploader declared, so it is parsed rather than compared as text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "rpc.hpp"

namespace orvo::backend {

// The type/subtype of a declared media type, lower case, without parameters and surrounding
// white space; nothing when the text is not one media type (a list, an empty part, a character
// a token may not hold).
std::optional<std::string> parse_media_type(std::string_view declared);

struct AttachmentPresentation {
    std::string content_type;
    bool inline_display;
};

// The Content-Type and disposition of a stored file. Passive types are inline (plain text as
// UTF-8); any other valid type is a download under its own type/subtype; an unparsable one is a
// download as application/octet-stream.
AttachmentPresentation attachment_presentation(std::string_view stored_type);

// The caller may read the file: its uploader, or whoever may read a live message it was posted
// with (the channel's members, anyone for a public channel, an admin). A file nobody posted yet
// is its uploader's alone. Without identity (development) every file.
bool may_read_attachment(CallContext& context, std::uint64_t attachment_id);

// Throws not_found (as for a missing file, so that ids cannot be probed) unless the caller may
// put the file into a message: their own upload, or a file already posted where they can read it.
void check_can_attach(CallContext& context, std::uint64_t attachment_id);

}  // namespace orvo::backend
