// InternalEmbed: a card that points at another object of the chat (a channel, a message or a
// canvas), stored as <div data-internal-embed data-kind="message" data-id="42">. It holds only
// the kind and the id; the card links to the object's hash route ("#/message/42").

import { Node, mergeAttributes } from "@tiptap/core";
import { Plugin, PluginKey, TextSelection } from "@tiptap/pm/state";
import { internalUrl, parseInternalUrl } from "./urls.js";

const LABELS = { channel: "Channel", message: "Message", canvas: "Canvas" };

// `{ kind, id }` for an internal link or an object of that shape, null for anything else.
function toAttributes(target) {
  if (typeof target === "string") return parseInternalUrl(target);
  if (target && typeof target === "object" && internalUrl(target.kind, target.id)) {
    return { kind: target.kind, id: String(target.id) };
  }
  return null;
}

export const InternalEmbed = Node.create({
  name: "internalEmbed",
  group: "block",
  atom: true,
  selectable: true,
  draggable: true,

  addOptions() {
    return {
      HTMLAttributes: {},
      // The card's text for a kind; the id follows it.
      labels: LABELS,
      // Pasting a lone internal link inserts a card instead of the text.
      embedOnPaste: true,
    };
  },

  addAttributes() {
    return {
      kind: {
        default: null,
        parseHTML: (element) => element.getAttribute("data-kind"),
        renderHTML: (attributes) => ({ "data-kind": attributes.kind }),
      },
      id: {
        default: null,
        parseHTML: (element) => element.getAttribute("data-id"),
        renderHTML: (attributes) => ({ "data-id": attributes.id }),
      },
    };
  },

  parseHTML() {
    return [
      {
        tag: "div[data-internal-embed]",
        // Cards whose kind or id is not one of ours are dropped.
        getAttrs: (element) =>
          internalUrl(element.getAttribute("data-kind"), element.getAttribute("data-id")) ? null : false,
      },
    ];
  },

  renderHTML({ node, HTMLAttributes }) {
    const { kind, id } = node.attrs;
    const href = internalUrl(kind, id);
    const attributes = mergeAttributes(
      { class: "collab-embed", "data-internal-embed": "" },
      this.options.HTMLAttributes,
      HTMLAttributes,
    );
    if (!href) return ["div", attributes, ["span", { class: "collab-embed-label" }, "Unavailable link"]];
    return [
      "div",
      attributes,
      [
        "a",
        { class: "collab-embed-link", href },
        ["span", { class: "collab-embed-label" }, this.options.labels[kind] ?? kind],
        ["span", { class: "collab-embed-id" }, `#${id}`],
      ],
    ];
  },

  addCommands() {
    return {
      // Inserts a card for `target`: an internal link ("#/message/42") or `{ kind, id }`, and
      // leaves the cursor in the paragraph after it (adding an empty one when there is none), so
      // that typing or inserting again goes on after the card instead of replacing it.
      // Refuses (returns false) anything parseInternalUrl does not recognise.
      insertInternalEmbed:
        (target) =>
        ({ chain }) => {
          const attrs = toAttributes(target);
          if (!attrs) return false;
          return chain()
            .insertContent({ type: this.name, attrs })
            .command(({ tr, dispatch }) => {
              if (!dispatch) return true;
              const after = tr.selection.to;
              const next = tr.doc.nodeAt(after);
              if (!next?.isTextblock) {
                tr.insert(after, tr.doc.type.schema.nodes.paragraph.create());
              }
              tr.setSelection(TextSelection.create(tr.doc, after + 1)).scrollIntoView();
              return true;
            })
            .run();
        },
    };
  },

  addProseMirrorPlugins() {
    if (!this.options.embedOnPaste) return [];
    const editor = this.editor;
    return [
      new Plugin({
        key: new PluginKey("internalEmbedPaste"),
        props: {
          handlePaste(view, event) {
            const text = event.clipboardData?.getData("text/plain")?.trim();
            const parsed = text ? parseInternalUrl(text) : null;
            if (!parsed || !view.editable) return false;
            return editor.commands.insertInternalEmbed(parsed);
          },
        },
      }),
    ];
  },
});
