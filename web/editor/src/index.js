// The canvas editor bundle: everything it exports is a property of the global `CollabEditor`.

export { create, baseExtensions } from "./create.js";
export { Callout, CALLOUT_TYPES } from "./callout.js";
export { InternalEmbed } from "./internal-embed.js";
export { SafeImage } from "./safe-image.js";
export { INTERNAL_KINDS, internalUrl, isAllowedImageSrc, parseInternalUrl } from "./urls.js";
export { Editor } from "@tiptap/core";
// The one copy of Yjs inside the bundle: documents handed to create() must come from it.
export * as Y from "yjs";
