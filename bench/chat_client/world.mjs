// What the benchmark measures on: four users, one workspace and two channels of 100 messages, whose
// texts take five kinds in turn (code blocks and Markdown, no diagrams).

import { PER_CHANNEL } from "./options.mjs";

// {n} numbers the message, {token} lets the delivery rounds find it in the DOM and the frames.
export const TEMPLATES = [
  // C++ with a language tag, a list, bold, a link, inline code
  "**Build {n} is green** on `main` {token}\n\n- unit tests: 1,284 passed\n- browser tests: 37 passed\n" +
    "- see [the run](https://ci.example.com/runs/{n})\n\n```cpp\nauto reply = co_await relay.call(\"system.ping\", json::object());\n" +
    "if (!reply.ok()) co_return fail(reply.error());\n```",
  // Python, a numbered list
  "Quick fix for the importer {token}:\n\n```python\ndef load(path):\n    with open(path, encoding=\"utf-8\") as f:\n" +
    "        return [json.loads(line) for line in f if line.strip()]\n```\n\n1. run it on the **staging** dump\n" +
    "2. compare the count with `wc -l`\n3. post the numbers here",
  // a log pasted without a language: highlight.js has to guess (highlightAuto)
  "Seeing this on the CI box {token}, any idea?\n\n```\n$ ctest --output-on-failure -R relay\n[ RUN      ] Relay.KeepsOrder\n" +
    "relay_test.cpp:88: Failure\nExpected: 3, actual: 2\n[  FAILED  ] Relay.KeepsOrder (12 ms)\n```\n\n" +
    "_Only_ on the **Release** build, see `build/Testing/Temporary/LastTest.log`.",
  // JavaScript, long enough to be drawn clipped with "Show more"
  "Here is the retry loop we talked about {token}:\n\n```js\nasync function withRetry(call, attempts = 5) {\n  let delay = 100;\n" +
    "  for (let i = 0; i < attempts; i++) {\n    try {\n      return await call();\n    } catch (error) {\n" +
    "      if (i === attempts - 1) throw error;\n      await new Promise((done) => setTimeout(done, delay));\n" +
    "      delay = Math.min(delay * 2, 5000);\n    }\n  }\n}\n```\nThoughts? The **cap** is `5000` ms.",
  // Markdown only: a task list, bold, a link, inline code
  "**Release checklist** for {n} {token}\n\n- [x] tag the build\n- [ ] update `CHANGELOG.md`\n" +
    "- [ ] announce it in [#general](https://chat.example.com/general)\n\nThe `--seed` flag is **not** for production; " +
    "use `orvo_assistance_server --db /var/lib/orvo/collab.db`.",
];
export const TEMPLATE_NAMES = ["cpp block, list, link", "python block, numbered list", "block without language (log)",
                        "js block, 14 lines (clipped)", "Markdown only, task list"];
export const messageText = (i, token) => TEMPLATES[i % TEMPLATES.length].replaceAll("{n}", String(i + 1)).replace("{token}", token);

export async function setUp(stack) {
  const users = await stack.createUsers([
    { name: "Alice Adams", alias: "alice" }, { name: "Bob Chen", alias: "bob" },
    { name: "Carol Diaz", alias: "carol" }, { name: "Dave Evans", alias: "dave" },
  ]);
  const people = ["alice", "bob", "carol", "dave"].map((login) => users[login]);
  const workspace = await stack.rpc("workspace.create", { name: "Bench", description: "Client benchmark" });
  // channel.list sorts by name: "backend" is the first channel, the one a page load opens.
  const channels = {};
  for (const name of ["backend", "frontend"]) {
    const channel = await stack.rpc("channel.create", { workspace_id: workspace.id, name, kind: "channel", created_by: users.alice.id });
    for (const person of people.slice(1)) {
      await stack.rpc("channel.member.add", { channel_id: channel.id, user_id: person.id, role: "member" });
    }
    channels[name] = channel.id;
    for (let i = 0; i < PER_CHANNEL; i++) {
      const author = people[Math.floor(i / 2) % people.length];  // pairs of messages by one author
      await stack.rpc("message.send", { channel_id: channel.id, user_id: author.id, content: messageText(i, `(#${i + 1})`) }, { as: author.alias });
    }
  }
  return { users, workspace, channels };
}
