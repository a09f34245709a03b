// The image node, restricted to sources isAllowedImageSrc accepts. A document can reach the
// editor as HTML, as JSON, from a collaborator or through a command; every way in is covered:
//  - parsing HTML: <img> with another source matches no rule and is dropped;
//  - setImage and the "![alt](src)" input rule refuse other sources;
//  - any transaction (JSON content, pasted slices, remote Yjs updates) and the initial document
//    are followed by one that deletes images with other sources;
//  - rendering never writes another source into the page.

import { InputRule, nodeInputRule } from "@tiptap/core";
import { Image, inputRegex } from "@tiptap/extension-image";
import { Plugin, PluginKey } from "@tiptap/pm/state";
import { isAllowedImageSrc } from "./urls.js";

// A transaction deleting every image of `state` whose source `allowed` refuses, or null.
function dropRefusedImages(state, typeName, allowed) {
  const positions = [];
  state.doc.descendants((node, pos) => {
    if (node.type.name === typeName && !allowed(node.attrs.src)) positions.push(pos);
  });
  if (positions.length === 0) return null;
  const tr = state.tr;
  for (const pos of positions.reverse()) tr.delete(pos, pos + state.doc.nodeAt(pos).nodeSize);
  return tr;
}

export const SafeImage = Image.extend({
  addOptions() {
    return { ...this.parent?.(), isAllowedSrc: isAllowedImageSrc, resize: false };
  },

  parseHTML() {
    return [
      {
        tag: "img[src]",
        getAttrs: (element) => (this.options.isAllowedSrc(element.getAttribute("src")) ? null : false),
      },
    ];
  },

  renderHTML(props) {
    const rendered = this.parent(props);
    if (!this.options.isAllowedSrc(rendered[1]?.src)) {
      const { src: _dropped, ...rest } = rendered[1];
      return [rendered[0], rest];
    }
    return rendered;
  },

  addCommands() {
    return {
      setImage:
        (options) =>
        ({ commands }) =>
          this.options.isAllowedSrc(options?.src) && commands.insertContent({ type: this.name, attrs: options }),
    };
  },

  addInputRules() {
    const rule = nodeInputRule({
      find: inputRegex,
      type: this.type,
      getAttributes: (match) => ({ src: match[3], alt: match[2], title: match[4] }),
    });
    return [
      new InputRule({
        find: inputRegex,
        handler: (props) => (this.options.isAllowedSrc(props.match[3]) ? rule.handler(props) : null),
      }),
    ];
  },

  addProseMirrorPlugins() {
    const typeName = this.name;
    const allowed = this.options.isAllowedSrc;
    return [
      ...(this.parent?.() ?? []),
      new Plugin({
        key: new PluginKey("safeImage"),
        appendTransaction: (transactions, _oldState, newState) =>
          transactions.some((tr) => tr.docChanged) ? dropRefusedImages(newState, typeName, allowed) : null,
      }),
    ];
  },

  onCreate() {
    const tr = dropRefusedImages(this.editor.state, this.name, this.options.isAllowedSrc);
    if (tr) this.editor.view.dispatch(tr.setMeta("addToHistory", false));
  },
});
