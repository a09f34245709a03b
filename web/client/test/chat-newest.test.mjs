// The message list's newest end: one threshold decides both whether a live message scrolls the
// list along and whether the "New messages" button shows, and scrolling to the newest message
// (the button, the composer, a live message) hides the button at once.
import assert from "node:assert/strict";
import { beforeEach, describe, test } from "node:test";

/** The list and the button, as the page has them; the list scrolls in reverse (0 is newest). */
const list = { scrollTop: 0 };
const button = { hidden: true, style: { display: "" } };
globalThis.document = {
  getElementById: (id) => ({ "messages-container": list, "scroll-bottom-btn": button })[id] ?? null,
  querySelector: () => null,
  querySelectorAll: () => [],
};

const { NEWEST_THRESHOLD_PX, isAtNewest, scrollToNewest, updateNewestButton } =
  await import("../chat/messages/list.js");

beforeEach(() => {
  list.scrollTop = 0;
  button.hidden = true;
  button.style.display = "";
});

describe("the list's newest end", () => {
  const offsets = [
    // [offset, at the newest end]
    [0, true],
    [-(NEWEST_THRESHOLD_PX - 1), true],
    [-NEWEST_THRESHOLD_PX, false],
    [-5000, false],
    // Browsers that scroll a reversed list with positive offsets.
    [NEWEST_THRESHOLD_PX - 1, true],
    [NEWEST_THRESHOLD_PX, false],
  ];
  for (const [offset, atNewest] of offsets) {
    test(`at ${offset} px the list is ${atNewest ? "" : "not "}at its newest end and the button ${atNewest ? "hides" : "shows"}`, () => {
      list.scrollTop = offset;
      assert.equal(isAtNewest(), atNewest);
      updateNewestButton();
      assert.deepEqual([button.hidden, button.style.display], atNewest ? [true, ""] : [false, "flex"]);
    });
  }

  test("scrolling to the newest message returns to offset 0 and hides the button before any scroll event", () => {
    list.scrollTop = -800;
    updateNewestButton();
    assert.equal(button.hidden, false);
    scrollToNewest();
    assert.equal(list.scrollTop, 0);
    assert.deepEqual([button.hidden, button.style.display], [true, ""]);
  });
});
