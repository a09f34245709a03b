// The client core both pages share (web/client/shared/): the JSON-RPC client and its error
// texts, the base path, and where a menu opened at the pointer goes.
//
//   node --test web/client/test/

import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { basePathFrom } from "../shared/base-path.js";
import { placeMenu } from "../shared/menu-position.js";
import { createRpcClient, isNetworkFailure, rpcErrorMessage, unreadableAnswerError } from "../shared/rpc.js";

describe("rpc error texts", () => {
  const errors = [
    ["an error with a message", { code: -32601, message: "Method not found" }, "Method not found"],
    ["a message that is not text", { message: 42 }, "42"],
    ["an error without a message", { code: -32000 }, '{"code":-32000}'],
    ["an empty message", { code: 1, message: "" }, '{"code":1,"message":""}'],
    ["a bare string", "gone", '"gone"'],
    ["a number", 7, "7"],
    ["null", null, "null"],
  ];
  for (const [name, error, expected] of errors) {
    test(`${name} reads ${expected}`, () => assert.equal(rpcErrorMessage(error), expected));
  }

  const unreadable = [
    ["an error page", 502, "  <html>Bad Gateway</html>\n", "HTTP 502: <html>Bad Gateway</html>"],
    ["an empty body", 504, "", "HTTP 504"],
    ["white space only", 500, " \n ", "HTTP 500"],
    ["a long page keeps its first 200 characters", 503, "x".repeat(300), `HTTP 503: ${"x".repeat(200)}`],
  ];
  for (const [name, status, body, expected] of unreadable) {
    test(`unreadable answer: ${name}`, () => assert.equal(unreadableAnswerError(status, body).message, expected));
  }

  test("network failures are told apart from answers", () => {
    assert.equal(isNetworkFailure(new TypeError("Failed to fetch")), true);
    assert.equal(isNetworkFailure(new TypeError("NetworkError when attempting to fetch resource.")), true);
    assert.equal(isNetworkFailure(new Error("Channel not found")), false);
    assert.equal(isNetworkFailure(undefined), false);
  });
});

/** A fetch that answers from a script and keeps what it was sent. */
function scriptedFetch(answers) {
  const sent = [];
  const fetch = async (url, init) => {
    sent.push({ url, init, body: JSON.parse(init.body) });
    const next = answers.shift();
    if (next instanceof Error) throw next;
    return { status: next.status ?? 200, text: async () => next.text };
  };
  return { fetch, sent };
}

describe("rpc client", () => {
  test("posts one call and returns its result", async () => {
    const peer = scriptedFetch([{ text: '{"jsonrpc":"2.0","id":1,"result":{"pong":true}}' }]);
    const call = createRpcClient({
      url: "/apps/x/rpc",
      fetch: peer.fetch,
      headers: () => ({ Authorization: "Bearer t" }),
    });
    assert.deepEqual(await call("system.ping", { a: 1 }), { pong: true });
    const [{ url, init, body }] = peer.sent;
    assert.equal(url, "/apps/x/rpc");
    assert.equal(init.method, "POST");
    assert.deepEqual(init.headers, { "Content-Type": "application/json", Authorization: "Bearer t" });
    assert.deepEqual(body, { jsonrpc: "2.0", method: "system.ping", params: { a: 1 }, id: 1 });
  });

  test("params default to an empty object; ids come from the page's counter, else 1", async () => {
    const answers = () => [{ text: '{"result":1}' }, { text: '{"result":2}' }];
    const fixed = scriptedFetch(answers());
    const once = createRpcClient({ url: "/rpc", fetch: fixed.fetch });
    await once("a");
    await once("b");
    assert.deepEqual(
      fixed.sent.map((s) => [s.body.params, s.body.id]),
      [
        [{}, 1],
        [{}, 1],
      ],
    );
    let counter = 0;
    const counted = scriptedFetch(answers());
    const next = createRpcClient({ url: "/rpc", fetch: counted.fetch, nextId: () => ++counter });
    await next("a");
    await next("b");
    assert.deepEqual(
      counted.sent.map((s) => s.body.id),
      [1, 2],
    );
  });

  const outcomes = [
    // name, answer, statusOnUnreadable, expected result or failure text, connection reports
    ["a result", { text: '{"result":[1]}' }, false, { result: [1] }, [true]],
    ["a null result", { text: '{"result":null}' }, false, { result: null }, [true]],
    ["no result member", { text: "{}" }, false, { result: undefined }, [true]],
    ["a JSON null answer", { text: "null" }, false, { result: undefined }, [true]],
    [
      "an error answer, whatever the status",
      { status: 500, text: '{"error":{"message":"boom"}}' },
      false,
      { failure: "boom" },
      [true],
    ],
    ["an error without a message", { text: '{"error":{"code":3}}' }, true, { failure: '{"code":3}' }, [true]],
    ["a null error counts as none", { text: '{"error":null,"result":5}' }, false, { result: 5 }, [true]],
    ["an error page, read with the parser", { status: 502, text: "<html>" }, false, { failure: /JSON/ }, []],
    ["an error page, read by its status", { status: 502, text: "<html>" }, true, { failure: "HTTP 502: <html>" }, []],
    ["the network", new TypeError("Failed to fetch"), true, { failure: "Failed to fetch" }, [false]],
    [
      "an answer naming fetch",
      { text: '{"error":{"message":"could not fetch"}}' },
      true,
      { failure: "could not fetch" },
      [true, false],
    ],
  ];
  for (const [name, answer, statusOnUnreadable, expected, reports] of outcomes) {
    test(`outcome: ${name}`, async () => {
      const peer = scriptedFetch([answer]);
      const seen = [];
      const call = createRpcClient({
        url: "/rpc",
        fetch: peer.fetch,
        statusOnUnreadable,
        onConnection: (up) => seen.push(up),
      });
      if ("result" in expected) assert.deepEqual(await call("m"), expected.result);
      else
        await assert.rejects(call("m"), (error) =>
          typeof expected.failure === "string"
            ? error.message === expected.failure
            : expected.failure.test(error.message),
        );
      assert.deepEqual(seen, reports);
    });
  }
});

describe("base path", () => {
  const cases = [
    // content of the meta element, rules, expected
    ["/apps/x/ui", {}, "/apps/x/ui"],
    ["", {}, ""],
    [null, {}, ""],
    [null, { fallback: "/embed" }, "/embed"],
    ["", { fallback: "/embed" }, "/embed"],
    ["/apps/x", { fallback: "/embed" }, "/apps/x"],
    [null, { fallback: undefined }, ""],
    ["/apps/x/", {}, "/apps/x/"],
    ["/apps/x//", { trimTrailingSlashes: true }, "/apps/x"],
    ["/", { trimTrailingSlashes: true }, ""],
    [null, { trimTrailingSlashes: true }, ""],
  ];
  for (const [content, rules, expected] of cases) {
    test(`${JSON.stringify(content)} with ${JSON.stringify(rules)} reads ${JSON.stringify(expected)}`, () =>
      assert.equal(basePathFrom(content, rules), expected));
  }
});

describe("menu placement", () => {
  const view = { width: 1000, height: 800 };
  const menu = { width: 160, height: 100 };
  const flip = { overflow: "flip" };
  const pullIn = { overflow: "pull-in", minBox: 200, margin: 8 };
  const cases = [
    // name, pointer, menu, view, fit, expected
    ["flip: room enough", [10, 10], menu, view, flip, [10, 10]],
    ["flip: right edge", [900, 10], menu, view, flip, [740, 10]],
    ["flip: bottom edge", [10, 750], menu, view, flip, [10, 650]],
    ["flip: exactly fits", [840, 700], menu, view, flip, [840, 700]],
    ["flip: never off the top left", [100, 50], menu, { width: 200, height: 120 }, flip, [0, 0]],
    ["flip is the default", [900, 750], menu, view, undefined, [740, 650]],
    ["pull-in: room enough", [100, 100], { width: 0, height: 0 }, view, pullIn, [100, 100]],
    ["pull-in: a small menu counts as 200 px", [900, 100], menu, view, pullIn, [792, 100]],
    [
      "pull-in: a taller menu keeps its whole height",
      [100, 650],
      { width: 180, height: 260 },
      view,
      pullIn,
      [100, 532],
    ],
    ["pull-in: exactly 8 px inside", [792, 592], menu, view, pullIn, [792, 592]],
    ["pull-in: never off the top left", [50, 50], menu, { width: 100, height: 100 }, pullIn, [0, 0]],
  ];
  for (const [name, [x, y], size, area, fit, [left, top]] of cases) {
    test(name, () => assert.deepEqual(placeMenu({ x, y }, size, area, fit), { left, top }));
  }
});
