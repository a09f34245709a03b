#pragma once

// The built-in pages: templates compiled into the program, each split at its substitution points.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "routes/http_message.hpp"

namespace orvo {

enum class TemplateSlot { none, base_path, rpc_path };

// Literal text followed by the value that goes after it.
struct TemplatePart {
    std::string_view literal;
    TemplateSlot slot;
};

struct PageTemplate {
    std::span<const TemplatePart> parts;
    std::size_t literal_size;  // the buffer reserved for one rendering
};

// Generated at build time from web/templates.
extern const PageTemplate chat_template;
extern const PageTemplate dashboard_template;
extern const PageTemplate editor_template;

// The RPC path the pages publish: "/rpc" at the root, otherwise the prefix (without a final
// "/ui") followed by "/rpc/rpc", where the front proxy exposes the backend.
std::string rpc_path_from_base(std::string_view base_path);

// Escapes the five HTML-significant characters as decimal references: " & ' < >.
void append_html_escaped(std::string& out, std::string_view text);

// The page with the base path and the RPC path derived from it written in, escaped, into one
// buffer allocated at its final size.
std::string render_page(const PageTemplate& page, std::string_view base_path);

// 200 with the rendered page as HTML, or 500 "Template rendering error: {error}".
Response page_response(const PageTemplate& page, std::string_view base_path);

}  // namespace orvo
