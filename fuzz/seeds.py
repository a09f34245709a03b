#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/<target>/ from the cases the tests use.

Run again after adding a case; files are named by the hash of their bytes, so existing seeds
and inputs that the fuzzers found (kept as regression files) stay as they are.
"""
import hashlib
import json
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def frame_with_event(event):
    return '{"recipients":[9],"event":%s}' % event


def nested_arrays(depth):
    return "[" * depth + "]" * depth


ENVELOPES = [
    frame_with_event('{"type":"message.deleted","message_id":42,"channel_id":3}'),
    '{"event":{"type":"message.deleted","message_id":42,"channel_id":3},"recipients":[9]}',
    frame_with_event('{"message_id":42,"channel_id":3,"type":"message.deleted"}'),
    '{"recipients":[],"event":{"type":"huddle.ended","room_id":1}}',
    '{"recipients":[5,7,5],"event":{"type":"huddle.ended","room_id":1}}',
    '{"recipients":[0,18446744073709551615],"event":'
    '{"type":"message.deleted","message_id":18446744073709551615,"channel_id":0}}',
    '{"trace":{"a":[1,{"b":null}],"c":"d"},"recipients":[9],"n":-1.5e3,'
    '"event":{"type":"huddle.ended","room_id":1},"s":"x","t":true,"z":null}',
    '{"x":1,"recipients":[9],"x":[2],"event":{"type":"huddle.ended","room_id":1}}',
    frame_with_event('{"user_id":"not an id","type":"message.deleted","message_id":42,'
                     '"extra":{"deep":[[{}]]},"channel_id":3,"pinned":"x","user_id":1}'),
    frame_with_event('{"type":"message.created","message":{"id":1,"channel_id":3,"user_id":2,'
                     '"content":"hi **there**","created_at":"2026-12-15 09:30:00","reactions":[]}}'),
    frame_with_event('{"type":"message.updated","message":{"id":1,"content":"edited"}}'),
    frame_with_event('{"type":"presence.update","user_id":2,"status":"away"}'),
    frame_with_event('{"type":"presence.update","user_id":2,"status":"away","last_seen":null,'
                     '"status_text":null}'),
    frame_with_event('{"type":"presence.update","user_id":2,"status":"away",'
                     '"last_seen":"2024-05-01T10:00:00Z","status_text":"lunch"}'),
    frame_with_event('{"type":"presence.viewing_channel","user_id":2}'),
    frame_with_event('{"type":"presence.viewing_channel","user_id":2,"channel_id":0}'),
    frame_with_event('{"type":"read.updated","user_id":2,"channel_id":3,'
                     '"last_read_msg":18446744073709551615}'),
    frame_with_event('{"type":"read.updated","user_id":2,"channel_id":3,"last_read_msg":null}'),
    frame_with_event('{"type":"message.created","message":null}'),
    frame_with_event('{"type":"message.reacted","message_id":1,"channel_id":2,'
                     '"reactions":[{"emoji":"+1","users":[1,-2,3.5]},"s",true,null]}'),
    frame_with_event('{"type":"channel.added","channel":false}'),
    frame_with_event('{"type":"channel.updated","channel":{"a":1,"b":2,"a":{"x":3}}}'),
    frame_with_event('{"type":"channel.removed","channel_id":4}'),
    frame_with_event('{"type":"channel.member_left","channel_id":4,"user_id":2}'),
    frame_with_event('{"type":"channel.archived","channel_id":4,"archived_at":"2026-12-15 09:30:00"}'),
    frame_with_event('{"type":"message.pin_updated","message_id":1,"channel_id":2,"pinned":false}'),
    frame_with_event('{"type":"typing.start","channel_id":1,"user_id":2,'
                     '"user_name":"Zo\\u00eb \\"Z\\" \\ud83d\\ude00 \\u0000 \\/ \U0001F389"}'),
    frame_with_event('{"type":"typing.stop","channel_id":1,"user_id":2}'),
    frame_with_event('{"type":"huddle.started_or_joined","room":{"id":3,"participants":[1,2]}}'),
    frame_with_event('{"type":"huddle.participant_left","room_id":3,"user_id":2}'),
    frame_with_event('{"type":"mention.created","mention":%s}' % nested_arrays(125)),
    '{"x":%s,"recipients":[9],"event":{"type":"huddle.ended","room_id":1}}' % nested_arrays(126),
    '{"recipients":[9],\0"event":{"type":"huddle.ended","room_id":1}}',
    '[[9],{"type":"huddle.ended","room_id":1}]',
    '"x"',
    '{"recipients":[1],"event":{"type":"huddle.ended","room_id":1},"recipients":[1]}',
    '{"recipients":null,"event":{"type":"huddle.ended","room_id":1}}',
    '{"recipients":[1],"event":["huddle.ended",1]}',
    frame_with_event('{"type":2,"message_id":42}'),
    frame_with_event('{"type":"message.exploded"}'),
    frame_with_event('{"type":"message.deleted","message_id":-0,"channel_id":1e2}'),
    '\ufeff{"recipients":[9],"event":{"type":"huddle.ended","room_id":1}}',
    ' \t\r\n{"recipients":[9],"event":{"type":"huddle.ended","room_id":1}} \n',
]


def ws_frame(first_byte, payload, mask=b"\x37\xfa\x21\x3d", masked=True, length_form=None):
    """A browser's frame; length_form forces the 16- or 64-bit length."""
    out = bytes([first_byte])
    size = len(payload)
    mask_bit = 0x80 if masked else 0
    if length_form == 64 or (length_form is None and size > 0xFFFF):
        out += bytes([mask_bit | 127]) + struct.pack(">Q", size)
    elif length_form == 16 or size >= 126:
        out += bytes([mask_bit | 126]) + struct.pack(">H", size)
    else:
        out += bytes([mask_bit | size])
    if masked:
        out += mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    else:
        out += payload
    return out


TYPING = b'{"type":"typing.start","channel_id":3,"user_name":"Alice"}'
WS_FRAMES = [
    ws_frame(0x81, b'{"type":"pong"}'),
    ws_frame(0x81, TYPING) + ws_frame(0x81, b'{"type":"typing.stop","channel_id":3}'),
    ws_frame(0x82, b"x" * 300),
    ws_frame(0x81, b"x" * 200, length_form=16),
    ws_frame(0x81, b"abc", length_form=64),
    ws_frame(0x01, b'{"type":') + ws_frame(0x89, b"ping") + ws_frame(0x80, b'"pong"}'),
    ws_frame(0x01, b"a") + ws_frame(0x00, b"b") + ws_frame(0x80, b"c"),
    ws_frame(0x80, b"continuation out of nowhere"),
    ws_frame(0x01, b"a") + ws_frame(0x81, b"new message mid-way"),
    ws_frame(0x89, b"p" * 125),
    ws_frame(0x89, b"p" * 126),
    ws_frame(0x09, b"fragmented ping"),
    ws_frame(0x8A, b""),
    ws_frame(0x88, struct.pack(">H", 1000) + b"bye"),
    ws_frame(0x88, struct.pack(">H", 1005)),
    ws_frame(0x88, struct.pack(">H", 999)),
    ws_frame(0x88, struct.pack(">H", 5000)),
    ws_frame(0x88, b"\x03"),
    ws_frame(0x81, b"\xff\xfe not UTF-8"),
    ws_frame(0x81, b"x", masked=False),
    ws_frame(0xC1, b"reserved bit"),
    ws_frame(0x83, b"reserved opcode"),
    ws_frame(0x8B, b"reserved control opcode"),
    bytes([0x81, 0xFF]) + struct.pack(">Q", 1 << 63) + b"\0\0\0\0",
]

HANDSHAKE = (b"GET /ws/user/%d HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
             b"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n")


def handshake(user_id, extra=b""):
    return HANDSHAKE % user_id + extra + b"\r\n"


def post_rpc(body, extra=b""):
    return (b"POST /rpc HTTP/1.1\r\nHost: x\r\n" + extra
            + b"Content-Length: %d\r\n\r\n" % len(body) + body)


def http2_get(path, extra_headers=()):
    """A client connection with one GET, as an HTTP/2 client writes it (python3-h2)."""
    try:
        import h2.config
        import h2.connection
    except ImportError:
        return None
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    headers = [(":method", "GET"), (":path", path), (":scheme", "http"), (":authority", "x")]
    conn.send_headers(1, headers + list(extra_headers), end_stream=True)
    return conn.data_to_send()


REQUESTS = [
    b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
    b"HEAD /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
    b"GET /health HTTP/1.1\r\nHost: x\r\n\r\nGET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"
    b"GET /manifest HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
    b"GET /health HTTP/1.0\r\n\r\n",
    b"POST /nothing HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nab",
    b"GET /health HTTP/1.1\r\nBad Header\r\n\r\n",
    b"POST /rpc HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
    post_rpc(b'{"id":1,"jsonrpc":"2.0","method":"user.me","params":{}}',
             b"Content-Type: application/json\r\nX-Orvo-User: alice\r\n"),
    b"POST /rpc HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
    b'4\r\n{"id\r\n5\r\n":1}\n\r\n0\r\n\r\n',
    b"POST /rpc HTTP/1.1\r\nHost: chat.example\r\nOrigin: https://evil.example\r\n"
    b"Content-Type: text/plain\r\nContent-Length: 2\r\n\r\n{}",
    b"POST /rpc HTTP/1.1\r\nHost: chat.example\r\nSec-Fetch-Site: cross-site\r\n"
    b"Content-Length: 2\r\n\r\n{}",
    b"POST /rpc HTTP/1.1\r\nHost: chat.example\r\nX-Forwarded-Host: chat.example\r\n"
    b"Origin: https://chat.example\r\nContent-Length: 2\r\n\r\n{}",
    b"POST /rpc HTTP/1.1\r\nHost: x\r\nOrigin: https://shell.example\r\nContent-Length: 2\r\n\r\n{}",
    b"GET /api/attachment/5 HTTP/1.1\r\nHost: x\r\nIf-None-Match: \"abc\"\r\nX-Orvo-User: alice\r\n\r\n",
    b"GET /api/attachment/18446744073709551616 HTTP/1.1\r\nHost: x\r\n\r\n",
    b"DELETE /health HTTP/1.1\r\nHost: x\r\n\r\n",
    b"GET /static/js/chat-app.js HTTP/1.1\r\nHost: x\r\n\r\n",
    b"GET /static/nothing.js HTTP/1.1\r\nHost: x\r\n\r\n",
    b"GET /assets/app.js HTTP/1.1\r\nHost: x\r\n\r\n",
    b"GET /assets/app.js%00.html HTTP/1.1\r\nHost: x\r\n\r\n",
    b"GET /assets/../secret.txt HTTP/1.1\r\nHost: x\r\n\r\n",
    b"GET /assets/%2e%2e/secret.txt HTTP/1.1\r\nHost: x\r\n\r\n",
    b"GET /assets/css/app.css HTTP/1.1\r\nHost: x\r\n\r\n",
    b"GET /assets/outside HTTP/1.1\r\nHost: x\r\n\r\n",
    b"GET /assets/up.txt HTTP/1.1\r\nHost: x\r\n\r\n",
    b"GET /?baseline=1 HTTP/1.1\r\nHost: x\r\nX-Forwarded-Prefix: /apps/collab/ui\r\n\r\n",
    b"GET /editor?id=5 HTTP/1.1\r\nHost: x\r\n\r\n",
    b"GET /admin/ HTTP/1.1\r\nHost: x\r\n\r\n",
    b"GET /.well-known/orvoservice.json HTTP/1.1\r\nHost: x\r\nX-Forwarded-Prefix: /a\"<b>\r\n\r\n",
    b"GET http://x/health?x=1 HTTP/1.1\r\nHost: x\r\n\r\n",
    b"GET /somewhere/else HTTP/1.1\r\nHost: x\r\n\r\n",
    b"POST /rpc HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nGET /health HTTP/1.1\r\n\r\n",
    b"POST /rpc HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n",
    b"POST /rpc HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n",
    b"POST /rpc HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n",
    b"POST /rpc HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n+2\r\n{}\r\n0\r\n\r\n",
    b"POST /rpc HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2;\x01\r\n{}XX0\r\n\r\n",
    b"POST /rpc HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\nbad\r\n\r\n",
    b"POST /rpc HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n",
    b"POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\n{}",
    b"POST /rpc HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:\r\n chunked\r\n\r\n0\r\n\r\n",
    b"GET /health HTTP/1.1\r\nHost: x\r\nX-Note: a\r\n\tb\r\n\r\n",
    handshake(5) + ws_frame(0x81, TYPING) + ws_frame(0x81, b'{"type":"pong"}')
    + ws_frame(0x88, struct.pack(">H", 1000)),
    handshake(5, b"X-Orvo-User: alice\r\n") + ws_frame(0x89, b"hi") + ws_frame(0x88, b""),
    handshake(7, b"Origin: https://evil.example\r\n"),
    handshake(7).replace(b"/ws/user/7", b"/ws/user/7?resume_from=3") + ws_frame(0x81, b"x", masked=False),
    handshake(7).replace(b"/ws/user/7", b"/ws/user/7?resume_from=1&resume_from=2"),
    handshake(7) + ws_frame(0x88, struct.pack(">H", 5000)),
    b"GET /ws/user/5 HTTP/1.1\r\nHost: x\r\nX-Orvo-User: alice\r\nConnection: close\r\n\r\n",
]
for path in ("/health", "/ws/user/5", "/assets/app.js"):
    request = http2_get(path)
    if request is not None:
        REQUESTS.append(request)

BACKEND_REPLIES = [
    b'HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 62\r\n\r\n'
    b'{"id":1,"jsonrpc":"2.0","result":{"id":5,"username":"alice"}}',
    b'HTTP/1.1 200 OK\r\n\r\n{"id":1,"jsonrpc":"2.0","result":null}',
    b'HTTP/1.1 200 OK\r\n\r\n{"id":1,"jsonrpc":"2.0","error":{"code":-32601,"message":"no"}}',
    b'HTTP/1.1 200 OK\r\n\r\n\xef\xbb\xbf{"result":1}',
    b'HTTP/1.1 200 OK\r\n\r\n[1,2]',
    b'HTTP/1.1 200 OK\r\n\r\n{"result":' + b"[" * 130 + b"]" * 130 + b"}",
    b'HTTP/1.1 200 OK\r\n\r\n{"result":"\xff\xfe"}',
    b"HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 4\r\n"
    b"Content-Disposition: attachment; filename=\"a.png\"\r\nETag: \"abc\"\r\n"
    b"Cache-Control: private, max-age=3600\r\nX-Other: dropped\r\n\r\n\x89PNG",
    b"HTTP/1.1 304 Not Modified\r\nETag: \"abc\"\r\n\r\n",
    b"HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\n\r\nno such attachment",
    b"  HTTP/1.1   404   Not Found\r\n\r\n",
    b"HTTP/1.1\t+201 Created\r\n\r\n",
    b"HTTP/1.1\xc2\xa0203 x\r\n\r\n",
    b"HTTP/1.1 099 x\r\n\r\n",
    b"HTTP/1.1 65536 x\r\n\r\n",
    b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\x01\r\n\r\nx",
    b"HTTP/1.1 200 OK\nContent-Type: a\n\r\n\r\nbody",
    b"HTTP/1.1 200 OK\r\n",
]


def call(method, params=None, id_=1, caller=b"\x01"):
    """A backend_rpc input: the caller byte (0 none, 1 alice, 2 bob, 3 unknown, 4 empty), then the body."""
    request = {"jsonrpc": "2.0", "method": method}
    if params is not None:
        request["params"] = params
    if id_ is not None:
        request["id"] = id_
    return caller + json.dumps(request).encode()


BACKEND_CALLS = [
    call("system.ping"),
    call("system.ping", caller=b"\x00"),
    call("system.ping", caller=b"\x03"),
    call("system.ping", id_=None),
    call("message.search", {"query": "planning doc"}, caller=b"\x02"),
    call("message.search", {"query": 'NEAR("a" b) OR c:* ^d "'}),
    call("message.search", {"query": "x" * 257}),
    call("message.list", {"channel_id": 1, "limit": 5}),
    call("message.list", {"channel_id": "4"}, caller=b"\x02"),
    call("message.send", {"channel_id": 1, "user_id": 1, "content": "hi @bob"}),
    call("message.update", {"id": 1, "content": "edited"}, caller=b"\x02"),
    call("channel.create", {"workspace_id": 1, "name": "new", "is_private": True}),
    call("group.member.add", {"group_id": 1, "member_type": "user", "member_id": 2}, caller=b"\x02"),
    call("attachment.upload", {"filename": "a.png", "mime_type": "image/png", "data": "iVBORw0KGgo="}),
    call("user.update", {"id": 2, "name": "alice"}, caller=b"\x02"),
    call("no.such"),
    call("message.list", [1]),
    b"\x01" + b'[{"jsonrpc":"2.0","id":"a","method":"system.ping"},{"jsonrpc":"2.0","method":"system.ping"},'
    b'{"jsonrpc":"2.0","id":"b","method":"nope"},42,[]]',
    b"\x01[]",
    b"\x01{",
    b"\x01" + b"[" * 200,
    b"\x01" + nested_arrays(127).encode(),
    b"\x01" + b'{"jsonrpc":"2.0","id":{"x":1},"method":"system.ping"}',
]


def write_corpus(target, seeds):
    directory = os.path.join(HERE, "corpus", target)
    os.makedirs(directory, exist_ok=True)
    for seed in seeds:
        data = seed.encode("utf-8") if isinstance(seed, str) else seed
        name = "seed-" + hashlib.sha1(data).hexdigest()[:16]
        with open(os.path.join(directory, name), "wb") as out:
            out.write(data)


def main():
    write_corpus("envelope_reader", ENVELOPES)
    write_corpus("ws_frames", WS_FRAMES)
    write_corpus("http1_request", REQUESTS)
    write_corpus("backend_reply", BACKEND_REPLIES)
    write_corpus("backend_rpc", BACKEND_CALLS)
    return 0


if __name__ == "__main__":
    sys.exit(main())
