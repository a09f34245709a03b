// The Markdown editor's pure rules: counts, the cursor line, line numbers and the toolbar.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { TOOLBAR, cursorLine, editorStats, lineNumbers, toolbarInsertion } from "../dashboard/editor-rules.js";

describe("counts", () => {
  const cases = [
    ["", "0 words, 0 characters"],
    ["   \n\t ", "0 words, 6 characters"],
    ["one", "1 words, 3 characters"],
    ["  two  words \n and\tthree ", "4 words, 25 characters"],
    ["**bold** _it_", "2 words, 13 characters"],
  ];
  for (const [text, expected] of cases) test(JSON.stringify(text), () => assert.equal(editorStats(text), expected));
});

describe("cursor line and line numbers", () => {
  const text = "ab\ncde\n\nf";
  const cases = [
    [0, "Ln 1, Col 1"],
    [2, "Ln 1, Col 3"],
    [3, "Ln 2, Col 1"],
    [5, "Ln 2, Col 3"],
    [7, "Ln 3, Col 1"],
    [9, "Ln 4, Col 2"],
  ];
  for (const [offset, expected] of cases)
    test(`offset ${offset}`, () => assert.equal(cursorLine(text, offset), expected));
  test("one number per line", () => {
    assert.equal(lineNumbers(""), "1");
    assert.equal(lineNumbers(text), "1\n2\n3\n4");
    assert.equal(lineNumbers("x\n"), "1\n2");
  });
});

describe("toolbar", () => {
  const table = {
    heading: ["## ", ""],
    bold: ["**", "**"],
    italic: ["_", "_"],
    strikethrough: ["~~", "~~"],
    code: ["`", "`"],
    codeblock: ["```\n", "\n```"],
    quote: ["> ", ""],
    ul: ["- ", ""],
    ol: ["1. ", ""],
    checklist: ["- [ ] ", ""],
    link: ["[", "](url)"],
    image: ["![", "](url)"],
    hr: ["\n---\n", ""],
  };
  for (const [type, [before, after]] of Object.entries(table)) {
    test(`${type} wraps the selection, and puts the caret between its markers without one`, () => {
      assert.deepEqual(toolbarInsertion(type, "sel"), { text: before + "sel" + after, caret: null });
      assert.deepEqual(toolbarInsertion(type, ""), { text: before + after, caret: after ? before.length : null });
    });
  }
  test("the table and the diagram insert their templates", () => {
    const tableText = toolbarInsertion("table", "").text;
    assert.ok(tableText.startsWith("\n"), "begins on a new line");
    assert.deepEqual(tableText.trim().split("\n"), ["| Header | Header |", "| --- | --- |", "| Cell | Cell |"]);
    const diagram = toolbarInsertion("mermaid", "").text;
    assert.match(diagram, /^```mermaid\ngraph TD\n\s+A\[Start\] --> B\[End\]\n```/);
  });
  test("every button of the table is known, nothing else is", () => {
    assert.deepEqual(Object.keys(TOOLBAR).sort(), [...Object.keys(table), "table", "mermaid"].sort());
    assert.equal(toolbarInsertion("constructor", "x"), null);
    assert.equal(toolbarInsertion("bogus", "x"), null);
  });
});
