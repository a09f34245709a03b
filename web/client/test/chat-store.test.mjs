// The messages store: the only writer of the channel's messages, the open thread's replies and
// the unconfirmed sends. It draws nothing, so it runs here on the real state object.
import assert from "node:assert/strict";
import { beforeEach, describe, test } from "node:test";

import { resetState, state } from "../chat/core/state.js";
import {
  addMessage,
  addOlderMessages,
  addReply,
  clearChannelMessages,
  clearReplies,
  confirmSend,
  findMessage,
  noteUnconfirmedSend,
  removeMessage,
  replaceMessages,
  replaceReplies,
  takeLoadedMessages,
  takeLoadedReplies,
  updateMessage,
} from "../chat/messages/store.js";

const ids = (list) => list.map((m) => m.id);
const records = (...list) => list.map((id) => ({ id, content: `m${id}` }));

beforeEach(() => resetState());

describe("messages store: inserts", () => {
  const refused = [
    ["no record", null],
    ["no id", { content: "x" }],
    ["a null id", { id: null }],
    ["an id already held", { id: 2, content: "again" }],
  ];
  for (const [add, listName] of [
    [addMessage, "messages"],
    [addReply, "threadReplies"],
  ]) {
    test(`${add.name} appends a new record and refuses ${refused.map(([what]) => what).join(", ")}`, () => {
      assert.equal(add({ id: 1 }), true);
      assert.equal(add({ id: 2, content: "first" }), true);
      for (const [what, record] of refused) assert.equal(add(record), false, what);
      assert.deepEqual(ids(state[listName]), [1, 2]);
      assert.equal(state[listName][1].content, "first", "the held record is not replaced");
      // Id 0 is an id.
      assert.equal(add({ id: 0 }), true);
    });
  }

  test("the channel's list and the thread's replies are deduplicated each on its own", () => {
    assert.equal(addMessage({ id: 5 }), true);
    assert.equal(addReply({ id: 5 }), true);
    assert.deepEqual([ids(state.messages), ids(state.threadReplies)], [[5], [5]]);
  });

  test("older pages go before the held messages", () => {
    state.messages = records(10, 11);
    addOlderMessages(records(7, 8));
    assert.deepEqual(ids(state.messages), [7, 8, 10, 11]);
  });
});

describe("messages store: loads replace the list", () => {
  const cases = [
    // [what, held before, loaded, expected]
    ["nothing held", [], [1, 2, 3], [1, 2, 3]],
    ["live arrivals newer than the load stay after it", [4, 5], [1, 2, 3], [1, 2, 3, 4, 5]],
    ["an arrival the load holds is taken once, from the load", [3, 4], [1, 2, 3], [1, 2, 3, 4]],
    ["a held message older than the load's newest is dropped", [2, 9], [1, 3, 5], [1, 3, 5, 9]],
    ["an empty load keeps every arrival", [4, 5], [], [4, 5]],
  ];
  for (const [what, held, loaded, expected] of cases) {
    test(what, () => {
      state.messages = records(...held);
      takeLoadedMessages(records(...loaded));
      assert.deepEqual(ids(state.messages), expected);
    });
  }

  test("a loaded record wins over the held copy of the same message", () => {
    state.messages = [{ id: 3, content: "stale" }];
    takeLoadedMessages([{ id: 3, content: "fresh" }]);
    assert.deepEqual(state.messages, [{ id: 3, content: "fresh" }]);
  });

  test("replaceMessages takes the given list as it is", () => {
    state.messages = records(1, 2);
    const merged = records(1, 2, 3);
    replaceMessages(merged);
    assert.equal(state.messages, merged);
  });

  test("clearing the channel empties the list and forgets the unconfirmed sends, not the thread", () => {
    state.messages = records(1, 2);
    state.threadReplies = records(7);
    noteUnconfirmedSend(2);
    clearChannelMessages();
    assert.deepEqual(state.messages, []);
    assert.equal(state.unconfirmedSends.size, 0);
    assert.deepEqual(ids(state.threadReplies), [7]);
  });
});

describe("messages store: edits", () => {
  test("an edit changes the one held record in place, in the channel's list or the open thread", () => {
    state.messages = [{ id: 1, content: "a", pinned: false }];
    state.threadReplies = [{ id: 7, content: "r" }];
    const listed = state.messages[0];
    assert.equal(updateMessage(1, { content: "b", edited: true }), listed);
    assert.deepEqual(listed, { id: 1, content: "b", pinned: false, edited: true });
    assert.equal(updateMessage(7, { reactions: [{ emoji: "👍", user_id: 2 }] }), state.threadReplies[0]);
    assert.deepEqual(state.threadReplies[0].reactions, [{ emoji: "👍", user_id: 2 }]);
  });

  test("a message not held is not created by an edit", () => {
    state.messages = records(1);
    assert.equal(updateMessage(9, { pinned: true }), null);
    assert.deepEqual(ids(state.messages), [1]);
    assert.equal(findMessage(9), null);
  });

  test("the channel's record is found before a thread's copy of the same id", () => {
    state.messages = [{ id: 3, where: "list" }];
    state.threadReplies = [{ id: 3, where: "thread" }];
    assert.equal(findMessage(3).where, "list");
    updateMessage(3, { pinned: true });
    assert.deepEqual([state.messages[0].pinned, state.threadReplies[0].pinned], [true, undefined]);
  });
});

describe("messages store: deletion", () => {
  const cases = [
    // [what, id, expected result, messages left, replies left]
    ["a top-level message", 2, { fromList: true, fromThread: false }, [1, 3], [7, 8, 3]],
    ["a reply of the open thread", 8, { fromList: false, fromThread: true }, [1, 2, 3], [7, 3]],
    ["a message held in both", 3, { fromList: true, fromThread: true }, [1, 2], [7, 8]],
    ["an unknown message", 99, { fromList: false, fromThread: false }, [1, 2, 3], [7, 8, 3]],
  ];
  for (const [what, id, result, messagesLeft, repliesLeft] of cases) {
    test(what, () => {
      state.messages = records(1, 2, 3);
      state.threadReplies = records(7, 8, 3);
      assert.deepEqual(removeMessage(id), result);
      assert.deepEqual(ids(state.messages), messagesLeft);
      assert.deepEqual(ids(state.threadReplies), repliesLeft);
    });
  }

  test("a deleted message can come back (a later live create of the same id is taken)", () => {
    addMessage({ id: 4 });
    removeMessage(4);
    assert.equal(addMessage({ id: 4 }), true);
  });
});

describe("messages store: thread replies", () => {
  test("opening clears, the first load keeps live replies it does not hold, a reload replaces", () => {
    state.threadReplies = records(1);
    clearReplies();
    assert.deepEqual(state.threadReplies, []);
    // Two replies came live while the load was on its way; one of them is in the load.
    addReply({ id: 12, content: "live" });
    addReply({ id: 13, content: "live" });
    takeLoadedReplies(records(11, 12));
    assert.deepEqual(ids(state.threadReplies), [11, 12, 13]);
    assert.equal(state.threadReplies[1].content, "m12", "the loaded copy is kept");
    replaceReplies(records(11));
    assert.deepEqual(ids(state.threadReplies), [11]);
  });
});

describe("messages store: unconfirmed sends", () => {
  test("a send is noted until its live event (or the catch-up) confirms it", () => {
    noteUnconfirmedSend(20);
    noteUnconfirmedSend(21);
    confirmSend(20);
    confirmSend(99);
    assert.deepEqual([...state.unconfirmedSends], [21]);
  });

  test("the state's reset forgets them; the store keeps writing the same state object", () => {
    noteUnconfirmedSend(1);
    addMessage({ id: 1 });
    resetState();
    assert.equal(state.unconfirmedSends.size, 0);
    assert.equal(addMessage({ id: 1 }), true);
    assert.deepEqual(ids(state.messages), [1]);
  });
});
