// The Markdown renderer's own steps with the real converter and highlighter; the sanitiser
// needs a DOM, so the XSS corpus against the real one runs in Chromium (tests/browser).
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import { describe, test } from "node:test";

import { createMarkdownRenderer, takeDiagramSource } from "../shared/markdown.js";

const require = createRequire(new URL("../../package.json", import.meta.url));
const marked = require("marked");
const hljs = require("@highlightjs/cdn-assets/highlight.min.js");

// Stands in for the sanitiser: passes everything, so these tests see the renderer's own output.
const passThrough = { sanitize: (text) => text };
const render = createMarkdownRenderer(() => ({ marked, DOMPurify: passThrough, hljs, basePath: "/apps/x/ui" }));
const renderUnsanitised = createMarkdownRenderer(() => ({ marked, DOMPurify: undefined, hljs, basePath: "" }));

describe("renderMarkdown", () => {
  test("empty text gives empty text", () => {
    assert.equal(render(""), "");
    assert.equal(render(undefined), "");
  });

  test("raw HTML is written as text", () => {
    const out = render('<script>alert(1)</script>\n\nhi <img src=x onerror="alert(2)">');
    assert.ok(!out.includes("<script"), out);
    assert.ok(!out.includes("<img"), out);
    assert.match(out, /&lt;script&gt;alert\(1\)&lt;\/script&gt;/);
  });

  test("single line breaks are kept", () => assert.match(render("one\ntwo"), /one<br>two/));

  test("a diagram becomes a placeholder whose source is kept aside", () => {
    const out = render("```mermaid\ngraph TD; A-->B\n```");
    const match = out.match(
      /<div class="mermaid-container" id="(mermaid-\d+)" data-mermaid-source="([^"]*)">Rendering diagram...<\/div>/,
    );
    assert.ok(match, out);
    assert.equal(match[2], "graph TD; A--&gt;B");
    assert.equal(takeDiagramSource(match[1]), "graph TD; A-->B");
    assert.equal(takeDiagramSource(match[1]), undefined, "taken once");
  });

  test("diagram placeholders are numbered page-wide", () => {
    const ids = [render("```mermaid\na\n```"), render("```mermaid\nb\n```")].map(
      (out) => out.match(/id="mermaid-(\d+)"/)[1],
    );
    assert.equal(Number(ids[1]), Number(ids[0]) + 1);
  });

  test("code is highlighted, with the language class escaped", () => {
    assert.match(
      render("```python\ndef f(): pass\n```"),
      /<pre><code class="language-python"><span class="hljs-keyword">def<\/span>/,
    );
    assert.match(render('```x"onclick=y\nz\n```'), /class="language-x&quot;onclick=y"/);
    assert.match(render("```\n<b>\n```"), /<pre><code>&lt;(<span class="[^"]*">)?b(<\/span>)?&gt;<\/code><\/pre>/);
  });

  test("mentions and canvas tags, never inside attributes", () => {
    const out = render("hi @alice, see [canvas:12] and [mail](mailto:bob@example.com)");
    assert.match(out, /<span class="mention">@alice<\/span>/);
    assert.match(
      out,
      /<a class="canvas-card" href="\/apps\/x\/ui\/canvas\/12" target="_blank" rel="noopener noreferrer" data-canvas-id="12">/,
    );
    assert.match(out, /<span class="canvas-card-title">Canvas #12<\/span>/);
    assert.match(out, /href="mailto:bob@example.com"/, "the link's address stays whole");
  });

  test("without the chat's tokens (the dashboard) mentions and canvas tags stay text", () => {
    const plain = createMarkdownRenderer(() => ({ marked, DOMPurify: passThrough, hljs }), { chatTokens: false });
    const out = plain("hi @alice, see [canvas:12]\n\n<i>raw</i>\n\n```mermaid\ngraph TD; A-->B\n```");
    assert.ok(!out.includes("mention") && !out.includes("canvas-card"), out);
    assert.match(out, /@alice, see \[canvas:12\]/);
    assert.match(out, /&lt;i&gt;raw&lt;\/i&gt;/, "raw HTML is still text");
    assert.match(out, /class="mermaid-container"/, "diagrams as in the chat");
  });

  test("without the sanitiser the converted HTML is shown as text", () => {
    const out = renderUnsanitised("**bold** [x](javascript:alert(1))");
    assert.ok(!out.includes("<strong>"), out);
    assert.match(out, /&lt;strong&gt;bold&lt;\/strong&gt;/);
  });

  test("a converter failure gives the escaped text", () => {
    const broken = createMarkdownRenderer(() => ({
      marked: {
        Marked: class {
          use() {}
          parse() {
            throw new Error("boom");
          }
        },
      },
    }));
    assert.equal(broken("<b>x</b>"), "&lt;b&gt;x&lt;/b&gt;");
  });
});
