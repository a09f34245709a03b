// Attachments, the chat's canvases and the dashboard's documents.

#include "attachments.hpp"
#include "base64.hpp"
#include "records.hpp"

namespace orvo::backend {

namespace {

// Keeps attachments as blobs, and canvases and documents as rows of one documents table told apart
// by kind. Canvas and document calls that take an item's id pass it through document_of_kind, so
// neither family can touch the other's rows; attachment calls do the same with
// readable_attachment. An upload is checked and decoded before its first write, then stored in
// steps because its tag needs the new row's id. Answers are built from the stored rows, and a flag
// decides whether the bulky data or content goes along. add_file_methods registers the handlers.
constexpr std::size_t max_attachment_bytes = 25 * 1024 * 1024;

// An entity tag that changes with the bytes: FNV-1a over the content, with the id and size.
std::string entity_tag(std::uint64_t id, const std::string& bytes) {
    // The hash starts from the 64-bit FNV-1a offset basis. The multiplication below is meant to
    // wrap around, which unsigned arithmetic guarantees.
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : bytes) {
        // The cast matters where char is signed: the byte 0xE9 would otherwise widen to
        // 0xFFFFFFFFFFFFFFE9 and flip the upper bits too, so the same file would get different
        // tags on different platforms.
        hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
    }
    // The longest tag has 57 characters: two quotes, the a, two hyphens, 20 digits of id, and 16
    // hex digits each for size and hash. With the final null it fits in 64. The quotes are part of
    // the tag, as HTTP entity tags require.
    char text[64];
    std::snprintf(text, sizeof text, "\"a%llu-%zx-%016llx\"", static_cast<unsigned long long>(id),
                  bytes.size(), static_cast<unsigned long long>(hash));
    return text;
}

// Shared by list_canvases and list_documents. The workspace is checked first, so that an unknown
// one is not mistaken for one without documents. datetime('now') counts whole seconds, so the id
// decides between rows changed within the same second, newest first.
json documents_of(Database& db, std::uint64_t workspace_id, const char* kind) {
    require_workspace(db, workspace_id);
    Statement& rows = db.query(
        R"sql(
            SELECT id FROM documents WHERE workspace_id = ?1 AND kind = ?2
            ORDER BY updated_at DESC, id DESC)sql",
        workspace_id, kind);
    // The lambda fixes the third argument of document_record to false, which leaves the content
    // out of lists and gives records_of a function of database and id.
    return records_of(
        db, rows, [](Database& db, std::uint64_t id) { return document_record(db, id, false); });
}

// Hands back the id unchanged, so that callers can nest it in the argument list of a query. A row
// of the other kind is treated like a missing one: a canvas id given to document.get ends in
// not_found.
std::uint64_t document_of_kind(Database& db, std::uint64_t id, const char* kind) {
    Statement& row = db.query(R"sql(SELECT kind FROM documents WHERE id = ?1)sql", id);
    // step() has to come first: the column is read only if there is a row.
    const bool found = row.step() && row.text(0) == kind;
    // Finished before the throw, so the statement is released on both paths.
    row.finish();
    if (!found) {
        throw not_found(kind, id);
    }
    return id;
}

// Settles the author of a new canvas or document: a given created_by is checked against the caller
// before context.actor receives it. The result may be empty.
std::optional<std::uint64_t> creator(CallContext& context, const Params& params) {
    const auto asserted = params.optional_id("created_by");
    if (asserted) {
        context.check_acts_as(*asserted, "created_by");
    }
    return context.actor(asserted);
}

// The declared media type as its type/subtype in lower case, else application/octet-stream.
std::string usable_mime_type(const Params& params) {
    // A parsed type of up to 127 characters is kept. A longer or unreadable one is replaced rather
    // than refused, so a poor media type does not fail the upload.
    const auto mime = parse_media_type(params.optional_string("mime_type").value_or(""));
    if (!mime || mime->size() > 127) {
        return "application/octet-stream";
    }
    return *mime;
}

// The id of a file the caller may read; any other id is answered as missing.
std::uint64_t readable_attachment(CallContext& context, std::uint64_t id) {
    // Answering not_found instead of a refusal does not reveal that the id exists. The id is
    // returned so that the check can be nested in the call that loads the record.
    if (!may_read_attachment(context, id)) {
        throw not_found("attachment", id);
    }
    return id;
}

json upload_attachment(CallContext& context, const Params& params) {
    const std::string filename = checked_name(params.string("filename"), "filename", 255);
    // Held by reference to spare a copy of the text, about 35 million characters for a file of
    // full size. In the test below, four characters stand for three bytes and padding can make the
    // estimate up to two too high, hence the + 3: a file of exactly 26214400 bytes takes 34952536
    // characters, is estimated at 26214402 and passes.
    const std::string& encoded = params.raw("data").get_ref<const std::string&>();
    // Refused before decoding when the text alone shows it is too large.
    if (encoded.size() / 4 * 3 > max_attachment_bytes + 3) {
        throw RpcError(rpc_code::too_large, "the file is larger than 25 MiB");
    }
    const auto bytes = decode_base64(encoded);
    if (!bytes) {
        throw invalid_params("data is not valid base 64");
    }
    // The exact test, on the decoded size. It catches what the estimate lets through, such as a
    // file of 26214401 bytes, which is also estimated at 26214402.
    if (bytes->size() > max_attachment_bytes) {
        throw RpcError(rpc_code::too_large, "the file is larger than 25 MiB");
    }
    const std::string mime = usable_mime_type(params);
    const auto workspace = params.optional_id("workspace_id");
    if (workspace) {
        require_workspace(context.db, *workspace);
    }
    // zeroblob(?3) reserves as many zero bytes as the file has, and the etag stays empty for now:
    // the real tag contains the id, which exists only after this insert.
    context.db.run(
        R"sql(
            INSERT INTO attachments (filename, mime_type, size_bytes, data, etag, workspace_id)
            VALUES (?1, ?2, ?3, zeroblob(?3), '', ?4))sql",
        filename, mime, static_cast<std::int64_t>(bytes->size()), workspace);
    const std::uint64_t id = context.db.last_insert_id();
    // Prepared without arguments and bound by hand, because the bytes must go in through
    // bind_blob. The bind positions 1, 2 and 3 match ?1, ?2 and ?3, and nothing is written until
    // step() runs.
    Statement& store =
        context.db.query(R"sql(UPDATE attachments SET data = ?2, etag = ?3 WHERE id = ?1)sql");
    store.bind(1, id);
    store.bind_blob(2, *bytes);
    store.bind(3, entity_tag(id, *bytes));
    store.step();
    // The uploader is taken from the identified caller and not from a parameter. delete_attachment
    // later compares against this column.
    if (context.caller) {
        context.db.run(R"sql(UPDATE attachments SET uploaded_by = ?2 WHERE id = ?1)sql", id,
                       context.caller->id);
    }
    return attachment_record(context.db, id, false);
}

// The access check runs while the arguments are evaluated, so the record is not loaded for an id
// the caller may not read.
json get_attachment(CallContext& context, const Params& params) {
    return attachment_record(context.db, readable_attachment(context, params.id("id")),
                             params.boolean("include_data", false));
}

json delete_attachment(CallContext& context, const Params& params) {
    const json record =
        attachment_record(context.db, readable_attachment(context, params.id("id")), false);
    // The null test must come first, since get<std::uint64_t>() throws on a null value.
    if (!record["uploaded_by"].is_null()) {
        context.check_acts_as(record["uploaded_by"].get<std::uint64_t>(), "uploader");
    }
    context.db.run(R"sql(DELETE FROM attachments WHERE id = ?1)sql",
                   record["id"].get<std::uint64_t>());
    return json(nullptr);
}

json list_canvases(CallContext& context, const Params& params) {
    return documents_of(context.db, params.id("workspace_id"), "canvas");
}

json create_canvas(CallContext& context, const Params& params) {
    const std::uint64_t workspace = params.id("workspace_id");
    require_workspace(context.db, workspace);
    // Trimmed before the test below, so a missing, empty or blank title becomes "Untitled canvas";
    // checked_name, with its limit of 200, sees only titles with some text.
    const std::string title = trimmed(params.optional_string("title").value_or(""));
    context.db.run(
        R"sql(
            INSERT INTO documents (workspace_id, kind, title, created_by)
            VALUES (?1, 'canvas', ?2, ?3))sql",
        workspace, title.empty() ? "Untitled canvas" : checked_name(title, "title", 200),
        creator(context, params));
    return document_record(context.db, context.db.last_insert_id(), false);
}

// The DELETE filters by id alone, so it relies on document_of_kind, evaluated first, to keep it
// from removing a document.
json delete_canvas(CallContext& context, const Params& params) {
    context.db.run(R"sql(DELETE FROM documents WHERE id = ?1)sql",
                   document_of_kind(context.db, params.id("id"), "canvas"));
    return json(nullptr);
}

// Loads the record without content and copies just the fields a card needs.
json canvas_preview(CallContext& context, const Params& params) {
    const json canvas =
        document_record(context.db, document_of_kind(context.db, params.id("id"), "canvas"), false);
    return json{{"id", canvas["id"]},
                {"title", canvas["title"]},
                {"creator_name", canvas["creator_name"]},
                {"updated_at", canvas["updated_at"]}};
}

json list_documents(CallContext& context, const Params& params) {
    return documents_of(context.db, params.id("workspace_id"), "document");
}

json get_document(CallContext& context, const Params& params) {
    return document_record(context.db, document_of_kind(context.db, params.id("id"), "document"),
                           params.boolean("include_content", false));
}

// Unlike a canvas, a document must be given a title. Missing content is stored as empty text, and
// the answer includes the content.
json create_document(CallContext& context, const Params& params) {
    const std::uint64_t workspace = params.id("workspace_id");
    require_workspace(context.db, workspace);
    context.db.run(
        R"sql(
            INSERT INTO documents (workspace_id, kind, title, content, created_by)
            VALUES (?1, 'document', ?2, ?3, ?4))sql",
        workspace, checked_name(params.string("title"), "title", 200),
        params.optional_string("content").value_or(""), creator(context, params));
    return document_record(context.db, context.db.last_insert_id(), true);
}

json update_document(CallContext& context, const Params& params) {
    const std::uint64_t id = document_of_kind(context.db, params.id("id"), "document");
    // has() separates a parameter left out from one that is given: without a title the old one
    // stays.
    if (params.has("title")) {
        context.db.run(
            R"sql(
                UPDATE documents SET title = ?2, updated_at = datetime('now')
                WHERE id = ?1)sql",
            id, checked_name(params.string("title"), "title", 200));
    }
    // Content given as "" empties the document, while leaving it out keeps the text. Either update
    // renews updated_at, which moves the document to the top of document.list; a call with neither
    // parameter changes nothing and returns the current record.
    if (params.has("content")) {
        context.db.run(
            R"sql(
                UPDATE documents SET content = ?2, updated_at = datetime('now')
                WHERE id = ?1)sql",
            id, params.string("content"));
    }
    return document_record(context.db, id, true);
}

// As with canvases, the kind check guards a DELETE that looks at the id alone: a canvas id throws
// before the statement runs.
json delete_document(CallContext& context, const Params& params) {
    context.db.run(R"sql(DELETE FROM documents WHERE id = ?1)sql",
                   document_of_kind(context.db, params.id("id"), "document"));
    return json(nullptr);
}

}  // namespace

// The two schemas are built once and shared by the entries whose answers are attachment or
// document records; the lists wrap the document schema in array_of.
void add_file_methods(MethodTable& table) {
    const json attachment_schema = object_schema("Attachment");
    const json document_schema = object_schema("Document");
    table.add({"attachment.upload",
               "Stores a file of at most 25 MiB.",
               {{"filename", ParamType::string, true, "the file's name"},
                {"data", ParamType::string, true, "the bytes in base 64"},
                {"mime_type", ParamType::string, false,
                 "the media type (application/octet-stream when missing)"},
                {"workspace_id", ParamType::id, false, "the workspace it belongs to"}},
               "the attachment, without its data",
               attachment_schema,
               upload_attachment});
    table.add({"attachment.get",
               "An attachment's record, with its bytes in base 64 when asked.",
               {{"id", ParamType::id, true, "the attachment"},
                {"include_data", ParamType::boolean, false, "add data (base 64)"}},
               "the attachment",
               attachment_schema,
               get_attachment},
              Access::reads);
    table.add({"attachment.delete",
               "Removes an attachment; only its uploader (or an admin) may.",
               {{"id", ParamType::id, true, "the attachment"}},
               "nothing",
               nothing_schema(),
               delete_attachment});

    table.add({"canvas.list",
               "A workspace's canvases, most recently changed first.",
               {{"workspace_id", ParamType::id, true, "the workspace"}},
               "the canvases",
               array_of(document_schema),
               list_canvases},
              Access::reads);
    table.add({"canvas.create",
               "Adds a canvas.",
               {{"workspace_id", ParamType::id, true, "the workspace"},
                {"title", ParamType::string, false, "the title (Untitled canvas when missing)"},
                {"created_by", ParamType::id, false, "the creator (the caller when identified)"}},
               "the canvas",
               document_schema,
               create_canvas});
    table.add({"canvas.delete",
               "Removes a canvas.",
               {{"id", ParamType::id, true, "the canvas"}},
               "nothing",
               nothing_schema(),
               delete_canvas});
    // The schema is written out here because the preview is a small selection of fields and not a
    // full Document.
    table.add({"canvas.get_preview",
               "What a canvas card shows: title, creator and last change.",
               {{"id", ParamType::id, true, "the canvas"}},
               "title, creator_name, updated_at",
               json{{"type", "object"},
                    {"properties",
                     {{"title", string_schema()},
                      {"creator_name", string_schema()},
                      {"updated_at", string_schema()}}}},
               canvas_preview},
              Access::reads);

    table.add({"document.list",
               "A workspace's documents, most recently changed first.",
               {{"workspace_id", ParamType::id, true, "the workspace"}},
               "the documents, without content",
               array_of(document_schema),
               list_documents},
              Access::reads);
    table.add({"document.get",
               "One document.",
               {{"id", ParamType::id, true, "the document"},
                {"include_content", ParamType::boolean, false, "add the Markdown content"}},
               "the document",
               document_schema,
               get_document},
              Access::reads);
    table.add({"document.create",
               "Adds a Markdown document.",
               {{"workspace_id", ParamType::id, true, "the workspace"},
                {"title", ParamType::string, true, "at most 200 characters"},
                {"content", ParamType::string, false, "Markdown text"},
                {"created_by", ParamType::id, false, "the author (the caller when identified)"}},
               "the document",
               document_schema,
               create_document});
    table.add({"document.update",
               "Changes a document's title or content.",
               {{"id", ParamType::id, true, "the document"},
                {"title", ParamType::string, false, "new title"},
                {"content", ParamType::string, false, "new Markdown text"}},
               "the document",
               document_schema,
               update_document});
    table.add({"document.delete",
               "Removes a document.",
               {{"id", ParamType::id, true, "the document"}},
               "nothing",
               nothing_schema(),
               delete_document});
}

}  // namespace orvo::backend
