// Attachments: how a declared media type is served (only passive types inline), and who may
// read a file or post it with a message.

#include <gtest/gtest.h>

#include "attachments.hpp"
#include "backend_fixture.hpp"
#include "base64.hpp"

namespace orvo::backend {
namespace {

TEST(AttachmentMediaType, OnlyPassiveTypesAreShownInline) {
    struct Case {
        std::string declared;
        std::optional<std::string> parsed;
        std::string content_type;
        bool inline_display;
    };
    // Every row whose declared value does not parse expects this type together with a download, so
    // an unusable declaration never reaches the reader as the content type.
    const std::string octets = "application/octet-stream";
    const std::vector<Case> cases{
        // Script-capable types stay downloads whatever parameters or spacing they carry.
        {"image/svg+xml", "image/svg+xml", "image/svg+xml", false},
        {"image/svg+xml;charset=utf-8", "image/svg+xml", "image/svg+xml", false},
        {"image/svg+xml ; x", "image/svg+xml", "image/svg+xml", false},
        {"Image/SVG+XML", "image/svg+xml", "image/svg+xml", false},
        {"text/html", "text/html", "text/html", false},
        {"text/html; charset=utf-8", "text/html", "text/html", false},
        {"application/xhtml+xml", "application/xhtml+xml", "application/xhtml+xml", false},
        {"application/pdf", "application/pdf", "application/pdf", false},
        // A list is not one type, whichever comes first.
        {"image/svg+xml, text/html", std::nullopt, octets, false},
        {"image/png, text/html", std::nullopt, octets, false},
        {"image/png,image/svg+xml", std::nullopt, octets, false},
        // The passive types, parameters ignored and case folded.
        {"image/png", "image/png", "image/png", true},
        {"IMAGE/PNG", "image/png", "image/png", true},
        {" \timage/jpeg\t ", "image/jpeg", "image/jpeg", true},
        {"image/gif; name=x", "image/gif", "image/gif", true},
        {"image/webp", "image/webp", "image/webp", true},
        {"text/plain", "text/plain", "text/plain; charset=utf-8", true},
        {"text/plain;charset=latin1", "text/plain", "text/plain; charset=utf-8", true},
        // Nothing usable.
        {"", std::nullopt, octets, false},
        {"   ", std::nullopt, octets, false},
        {"garbage", std::nullopt, octets, false},
        {"image/", std::nullopt, octets, false},
        {"/png", std::nullopt, octets, false},
        {"image/png/x", std::nullopt, octets, false},
        {"image /png", std::nullopt, octets, false},
        {"image/pn g", std::nullopt, octets, false},
        {"\"image/png\"", std::nullopt, octets, false},
        {"image/png\r\nX-Injected: 1", std::nullopt, octets, false},
        {"image/p\xC3\xA9ng", std::nullopt, octets, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("declared: '" + c.declared + "'");
        EXPECT_EQ(parse_media_type(c.declared), c.parsed);
        // This takes the raw declared string, not the parsed one, and its content type may differ
        // from the parsed type: "text/plain;charset=latin1" parses to "text/plain" but is served
        // as "text/plain; charset=utf-8".
        const AttachmentPresentation shown = attachment_presentation(c.declared);
        EXPECT_EQ(shown.content_type, c.content_type);
        EXPECT_EQ(shown.inline_display, c.inline_display);
    }
}

// GoogleTest builds a new fixture object for each test, so each starts from a freshly seeded
// database with no uploads left from another test.
class AttachmentAccessTest : public ::testing::Test, public TestBackend {
  protected:
    // A refused upload is recorded as a failure by `ok`, which then returns null; converting the
    // absent id to an integer throws and ends the test instead of carrying on with a made-up id.
    std::uint64_t upload(const std::string& uploader, const std::string& mime = "image/png") {
        return ok("attachment.upload",
                  {{"filename", "f"}, {"data", encode_base64("bytes")}, {"mime_type", mime}},
                  uploader)["id"];
    }
    // `sender` is the identity the call runs under and `author` is the user the message claims to
    // be from; they are separate so that tests can make them differ. The text is empty, so the
    // post relies on an attachment being enough content.
    std::uint64_t post(const std::string& sender, std::uint64_t author, std::uint64_t channel,
                       std::uint64_t attachment) {
        return ok("message.send",
                  {{"channel_id", channel},
                   {"user_id", author},
                   {"content", ""},
                   {"attachment_ids", {attachment}}},
                  sender)["id"];
    }
    // Asks the backend directly instead of through JSON-RPC. An empty result covers both a refused
    // file and a missing one, and `events` is left untouched.
    bool downloads(const std::optional<std::string>& caller, std::uint64_t attachment) {
        return backend().attachment(attachment, backend().caller(caller)).has_value();
    }
};

TEST_F(AttachmentAccessTest, TheUploadStoresTheParsedType) {
    // Parsing happens on upload, so the record holds the reduced type: "IMAGE/PNG; q=1" loses its
    // parameter and its capitals and is stored as "image/png". The get runs without identity,
    // which is why it can read bob's unposted file.
    for (const auto& [declared, stored] : std::vector<std::pair<std::string, std::string>>{
             {"IMAGE/PNG; q=1", "image/png"},
             {"image/png, text/html", "application/octet-stream"},
             {"", "application/octet-stream"}}) {
        EXPECT_EQ(ok("attachment.get", {{"id", upload("bob", declared)}})["mime_type"], stored)
            << declared;
    }
}

// A file is readable by its uploader and by whoever can read a message that carries it. The
// uploads below put files in each position: not posted, in a direct message, in a private channel
// and in a public one.
TEST_F(AttachmentAccessTest, OnlyTheUploaderAndTheMessagesReadersReadAFile) {
    const std::uint64_t unposted = upload("bob");
    const std::uint64_t in_direct = upload("bob");
    post("bob", bob, direct, in_direct);  // alice and bob
    const std::uint64_t in_leadership = upload("carol");
    post("carol", carol, leadership, in_leadership);  // private: alice and carol
    const std::uint64_t in_general = upload("bob");
    post("bob", bob, general, in_general);  // public
    // Far above the handful of ids a fresh database has given out, so no attachment has it.
    const std::uint64_t missing = 9999;

    struct Case {
        std::optional<std::string> caller;
        std::uint64_t attachment;
        bool readable;
        const char* why;
    };
    const std::vector<Case> cases{
        {"bob", unposted, true, "the uploader, before posting"},
        {"carol", unposted, false, "someone else's unposted upload"},
        {"alice", unposted, false, "not even an admin reads an unposted upload"},
        {"bob", in_direct, true, "the uploader"},
        {"alice", in_direct, true, "a member of the direct message"},
        {"carol", in_direct, false, "outside the direct message"},
        {"dave", in_direct, false, "outside the direct message"},
        {"carol", in_leadership, true, "the uploader and a member"},
        {"alice", in_leadership, true, "a member of the private channel"},
        {"bob", in_leadership, false, "not a member of the private channel"},
        {"dave", in_general, true, "whoever may read the public channel"},
        {std::nullopt, in_direct, true, "without identity (development) everything"},
        {std::nullopt, unposted, true, "without identity (development) everything"},
        {"bob", missing, false, "no such file"},
    };
    const json missing_error = call("attachment.get", {{"id", missing}}, "bob")["error"];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.caller.value_or("(no identity)") + " reading " +
                     std::to_string(c.attachment) + ": " + c.why);
        // Both forms are tried because a caller who may not read the file must be refused its
        // metadata as well as its bytes.
        for (const bool include_data : {false, true}) {
            const json reply = call(
                "attachment.get", {{"id", c.attachment}, {"include_data", include_data}}, c.caller);
            EXPECT_EQ(reply.contains("result"), c.readable) << reply.dump();
            if (!c.readable) {
                // The same answer as for a file that does not exist: ids cannot be probed.
                const json expected = {
                    {"code", -32004},
                    {"message", "attachment " + std::to_string(c.attachment) + " not found"}};
                // `value` with a default makes a reply without an error compare unequal and fail
                // cleanly; indexing a const json with an absent key is not allowed.
                EXPECT_EQ(reply.value("error", json()), expected);
                EXPECT_EQ(missing_error["code"], -32004);
            } else if (include_data) {
                EXPECT_EQ(decode_base64(reply["result"]["data"].get<std::string>()), "bytes");
            }
        }
        EXPECT_EQ(downloads(c.caller, c.attachment), c.readable);
    }
    // Deleting is the uploader's, and an unreadable file is missing to anyone else.
    EXPECT_EQ(error_code("attachment.delete", {{"id", in_direct}}, "carol"), -32004);
    // dave can read this file through the public channel, so its existence is no secret and he
    // gets the refusal code -32003. carol cannot read hers, so the call above answers -32004.
    EXPECT_EQ(error_code("attachment.delete", {{"id", in_general}}, "dave"), -32003);
}

// Access gained through a message lasts only as long as the message. The check before the deletion
// shows that alice's access came from it; bob keeps his because he is the uploader.
TEST_F(AttachmentAccessTest, ADeletedMessageNoLongerSharesItsFile) {
    const std::uint64_t file = upload("bob");
    const std::uint64_t message = post("bob", bob, direct, file);
    EXPECT_TRUE(downloads("alice", file));
    ok("message.delete", {{"id", message}}, "bob");
    EXPECT_FALSE(downloads("alice", file));
    EXPECT_TRUE(downloads("bob", file));
}

// Sending a message with a file would share it with the channel, so the sender must already be
// able to read it. The identity making the call decides this, not the `user_id` in the message.
TEST_F(AttachmentAccessTest, OnlyTheUploaderPostsAnUnpostedFile) {
    const std::uint64_t bobs = upload("bob");
    const std::uint64_t in_direct = upload("bob");
    post("bob", bob, direct, in_direct);
    const std::uint64_t in_general = upload("bob");
    post("bob", bob, general, in_general);

    struct Case {
        std::string sender;
        std::uint64_t author;
        std::uint64_t attachment;
        bool allowed;
        const char* why;
    };
    // bob's own row has to stay last: once it posts `bobs` into the public channel, others can
    // read that file, and the refusals above it would no longer concern an unposted upload.
    const std::vector<Case> cases{
        {"carol", carol, bobs, false, "someone else's unposted upload"},
        {"alice", alice, bobs, false, "an admin's own message with someone else's upload"},
        {"alice", bob, bobs, false, "an admin acting as the uploader is still not the uploader"},
        {"carol", carol, in_direct, false, "a file of a conversation she cannot read"},
        {"dave", dave, in_general, true, "a file he can read already, shared again"},
        {"bob", bob, bobs, true, "the uploader"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sender + ": " + c.why);
        // Counted anew for each row, because the rows share one database and an allowed row adds a
        // message to the channel.
        const std::size_t before = ok("message.list", {{"channel_id", general}}).size();
        const json reply = call("message.send",
                                {{"channel_id", general},
                                 {"user_id", c.author},
                                 {"content", "see this"},
                                 {"attachment_ids", {c.attachment}}},
                                c.sender);
        EXPECT_EQ(reply.contains("result"), c.allowed) << reply.dump();
        if (!c.allowed) {
            // The defaults turn a missing error into code 0, so an unexpected success shows up as
            // a mismatch and not as an exception.
            EXPECT_EQ(reply.value("error", json::object()).value("code", 0), -32004);
            EXPECT_EQ(ok("message.list", {{"channel_id", general}}).size(), before)
                << "the refused message is not stored";
            EXPECT_TRUE(events.empty());
        }
    }
}

}  // namespace
}  // namespace orvo::backend
