// The catch-up after a gap in the live events: where it starts and how it pages.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { messagesAfter, newestMessageId, placeRecovered } from "../chat/live/catch-up.js";

/** A message.list over the ids 1..count, answering as the backend does (since_id, limit). */
function channelOf(count) {
  const calls = [];
  const list = async (method, params) => {
    calls.push({ method, ...params });
    const ids = [];
    for (let id = params.since_id + 1; id <= count && ids.length < params.limit; id++) ids.push(id);
    return ids.map((id) => ({ id, channel_id: params.channel_id }));
  };
  return { list, calls };
}

describe("catch-up", () => {
  test("the newest id held, whatever the order of arrival", () => {
    assert.equal(newestMessageId([]), 0);
    assert.equal(newestMessageId([{ id: 7 }, { id: 12 }, { id: 9 }]), 12);
    assert.equal(newestMessageId([{ id: "x" }, {}, { id: 3 }]), 3);
  });

  test("the user's own messages shown before their live event do not move the start", () => {
    // Others' 11 and 12 were lost in the gap; the user's 13 came back as the answer to sending.
    const held = [{ id: 9 }, { id: 10 }, { id: 13 }];
    assert.equal(newestMessageId(held, new Set([13])), 10);
    assert.equal(newestMessageId(held, new Set([99])), 13);
    assert.equal(newestMessageId([{ id: 13 }], new Set([13])), 0);
  });

  test("recovered messages are appended when they follow the held ones, else merged in order", () => {
    const ids = (list) => list && list.map((m) => m.id);
    const cases = [
      // [held ids in arrival order, recovered ids, expected added, expected merged (null: append)]
      [[1, 2], [3, 4], [3, 4], null],
      [[1, 2], [], [], null],
      [
        [1, 2, 5],
        [3, 4, 5],
        [3, 4],
        [1, 2, 3, 4, 5],
      ], // 5 came live after the gap
      [[1, 2, 5, 3], [3, 4], [4], [1, 2, 3, 4, 5]], // held out of order: the merge sorts them
      [[1, 2], [2, 2, 3], [3], null], // duplicates are dropped
    ];
    for (const [held, recovered, added, merged] of cases) {
      const result = placeRecovered(
        held.map((id) => ({ id })),
        recovered.map((id) => ({ id })),
      );
      assert.deepEqual(ids(result.added), added, `${held} + ${recovered}`);
      assert.deepEqual(ids(result.merged), merged, `${held} + ${recovered}`);
    }
  });

  test("fetches every message after the anchor, a page at a time", () => {
    const cases = [
      // [messages in the channel, anchor, page size, expected ids, expected calls]
      [10, 10, 4, [], 1],
      [10, 7, 4, [8, 9, 10], 1],
      [10, 2, 4, [3, 4, 5, 6, 7, 8, 9, 10], 3],
      [10, 2, 8, [3, 4, 5, 6, 7, 8, 9, 10], 2], // a full last page needs one more, empty call
      [350, 0, 100, Array.from({ length: 350 }, (_, i) => i + 1), 4],
    ];
    return Promise.all(
      cases.map(async ([count, anchor, pageSize, ids, callCount]) => {
        const { list, calls } = channelOf(count);
        const found = await messagesAfter(list, 5, anchor, pageSize);
        assert.deepEqual(
          found.map((m) => m.id),
          ids,
          `${count} after ${anchor}`,
        );
        assert.equal(calls.length, callCount);
        assert.ok(calls.every((c) => c.method === "message.list" && c.channel_id === 5 && c.limit === pageSize));
      }),
    );
  });

  test("a page that does not move on ends the catch-up", async () => {
    let calls = 0;
    const stuck = async () => {
      calls++;
      return [{ id: 3 }, { id: 3 }];
    };
    assert.deepEqual((await messagesAfter(stuck, 5, 3, 2)).length, 2);
    assert.equal(calls, 1);
  });

  test("a failing call rejects, for the caller to report", async () => {
    await assert.rejects(
      messagesAfter(
        async () => {
          throw new Error("502");
        },
        5,
        0,
      ),
      /502/,
    );
  });
});
