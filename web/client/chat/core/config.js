// Where this page is mounted, read once when the script loads: the "base-path" meta element, or
// the COLLAB_BASE global of a host page that embeds the chat.
import { readBasePath } from "../../shared/base-path.js";

export const BASE_PATH = readBasePath({ fallback: typeof window !== "undefined" ? window.COLLAB_BASE : undefined });
