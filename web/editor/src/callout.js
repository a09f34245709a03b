// Callout: a highlighted block of paragraphs with a tone, stored as
// <div data-callout="info|warning|success|danger">…</div>.

import { Node, findParentNode, mergeAttributes } from "@tiptap/core";

export const CALLOUT_TYPES = Object.freeze(["info", "warning", "success", "danger"]);

const isCalloutType = (type) => CALLOUT_TYPES.includes(type);

export const Callout = Node.create({
  name: "callout",
  group: "block",
  // Bare inline content in pasted HTML is wrapped into a paragraph by the parser.
  content: "paragraph+",
  defining: true,

  addOptions() {
    return { HTMLAttributes: {} };
  },

  addAttributes() {
    return {
      type: {
        default: "info",
        parseHTML: (element) => {
          const type = element.getAttribute("data-callout");
          return isCalloutType(type) ? type : "info";
        },
        renderHTML: (attributes) => ({
          "data-callout": isCalloutType(attributes.type) ? attributes.type : "info",
        }),
      },
    };
  },

  parseHTML() {
    return [{ tag: "div[data-callout]" }];
  },

  renderHTML({ HTMLAttributes }) {
    return [
      "div",
      mergeAttributes({ class: "collab-callout", role: "note" }, this.options.HTMLAttributes, HTMLAttributes),
      0,
    ];
  },

  addCommands() {
    const inCallout = (state) => findParentNode((node) => node.type.name === this.name)(state.selection);
    return {
      // Wraps the selected blocks in a callout of `type`.
      setCallout:
        (type = "info") =>
        ({ commands }) =>
          isCalloutType(type) && commands.wrapIn(this.name, { type }),
      // Outside a callout: wraps. In a callout of the same type: unwraps. In a callout of
      // another type: changes its type.
      toggleCallout:
        (type = "info") =>
        ({ state, commands }) => {
          if (!isCalloutType(type)) return false;
          const callout = inCallout(state);
          if (!callout) return commands.wrapIn(this.name, { type });
          if (callout.node.attrs.type === type) return commands.lift(this.name);
          return commands.updateAttributes(this.name, { type });
        },
      unsetCallout:
        () =>
        ({ state, commands }) =>
          Boolean(inCallout(state)) && commands.lift(this.name),
    };
  },
});
