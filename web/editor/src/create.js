// CollabEditor.create: mounts a canvas editor on an element, alone or shared through Yjs.

import { Editor } from "@tiptap/core";
import Collaboration from "@tiptap/extension-collaboration";
import CollaborationCaret from "@tiptap/extension-collaboration-caret";
import Link from "@tiptap/extension-link";
import Placeholder from "@tiptap/extension-placeholder";
import StarterKit from "@tiptap/starter-kit";
import { WebsocketProvider } from "y-websocket";
import * as Y from "yjs";
import { Callout } from "./callout.js";
import { InternalEmbed } from "./internal-embed.js";
import { SafeImage } from "./safe-image.js";
import { adoptStyles } from "./styles.js";

/** The extensions every canvas editor has, without collaboration. */
export function baseExtensions({ placeholder = "", collaborative = false } = {}) {
  return [
    // Yjs keeps its own undo history; ProseMirror's would undo other people's edits.
    // No trailing paragraph: two collaborators would each append one. The gap cursor reaches
    // the place after a final card or image instead.
    StarterKit.configure({ link: false, trailingNode: false, ...(collaborative ? { undoRedo: false } : {}) }),
    Link.configure({
      openOnClick: false,
      autolink: true,
      HTMLAttributes: { rel: "noopener noreferrer nofollow", target: null },
    }),
    SafeImage,
    Callout,
    InternalEmbed,
    Placeholder.configure({ placeholder }),
  ];
}

function fragmentIsEmpty(ydoc, field) {
  return ydoc.getXmlFragment(field).length === 0;
}

/**
 * Mounts an editor.
 *
 * options:
 *   element        the element the editor is appended to (required)
 *   content        initial HTML string or Tiptap JSON; with collaboration it is written only
 *                  into a shared document that is still empty once synced
 *   editable       default true
 *   placeholder    text shown while the document is empty
 *   collaboration  { url, room, user: { name, color }, params, document, field }:
 *                  `url` and `room` connect a y-websocket provider to `${url}/${room}`;
 *                  `document` is an existing Y.Doc to edit (one is made otherwise), and without
 *                  `url` nothing is connected (the caller moves the updates itself);
 *                  `user` shows this user's caret to the others
 *   onUpdate       called with the returned handle after every change of the document
 *   extensions     more Tiptap extensions
 *   styles         false to leave the styling of callouts and cards to the page
 *
 * Returns { editor, ydoc, provider, getHTML(), getJSON(), setContent(), setEditable(), destroy() }.
 */
export function create(options = {}) {
  const {
    element,
    content = "",
    editable = true,
    placeholder = "",
    collaboration = null,
    onUpdate = null,
    extensions = [],
    styles = true,
  } = options;
  if (!element || typeof element.appendChild !== "function") {
    throw new TypeError("CollabEditor.create: options.element must be a DOM element");
  }
  if (collaboration && collaboration.url && !collaboration.room) {
    throw new TypeError("CollabEditor.create: collaboration.room is required with collaboration.url");
  }
  if (styles) adoptStyles(element.ownerDocument);
  element.classList.add("collab-editor");

  const field = collaboration?.field ?? "default";
  const ownsDocument = Boolean(collaboration) && !collaboration.document;
  const ydoc = collaboration ? (collaboration.document ?? new Y.Doc()) : null;
  const provider = collaboration?.url
    ? new WebsocketProvider(collaboration.url, collaboration.room, ydoc, { params: collaboration.params ?? {} })
    : null;

  const allExtensions = [...baseExtensions({ placeholder, collaborative: Boolean(collaboration) }), ...extensions];
  if (collaboration) {
    allExtensions.push(Collaboration.configure({ document: ydoc, field }));
    if (provider && collaboration.user) {
      allExtensions.push(CollaborationCaret.configure({ provider, user: collaboration.user }));
    }
  }

  let destroyed = false;
  const handle = {
    editor: null,
    ydoc,
    provider,
    getHTML: () => handle.editor.getHTML(),
    getJSON: () => handle.editor.getJSON(),
    setContent: (next) => handle.editor.commands.setContent(next),
    setEditable: (value) => handle.editor.setEditable(Boolean(value)),
    destroy() {
      if (destroyed) return;
      destroyed = true;
      handle.editor.destroy();
      provider?.destroy();
      if (ownsDocument) ydoc.destroy();
      element.classList.remove("collab-editor");
    },
  };

  handle.editor = new Editor({
    element,
    extensions: allExtensions,
    ...(collaboration ? {} : { content }),
    editable,
    ...(onUpdate ? { onUpdate: () => onUpdate(handle) } : {}),
  });

  // A shared document gets the initial content only when nobody has written it yet, and
  // outside the undo history: undo must not empty the canvas.
  if (collaboration && content) {
    const seed = () => {
      if (!destroyed && fragmentIsEmpty(ydoc, field)) {
        handle.editor.chain().setMeta("addToHistory", false).setContent(content).run();
      }
    };
    if (!provider || provider.synced) seed();
    else {
      const onSync = (synced) => {
        if (!synced) return;
        provider.off("sync", onSync);
        seed();
      };
      provider.on("sync", onSync);
    }
  }
  return handle;
}
