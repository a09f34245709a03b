// Files: choosing and uploading them for the next message, the strip of pending files, image
// previews in drawn messages, and downloads.
import { byId, elementFrom, html, setHtml } from "../../shared/dom.js";
import { updateSendButton, updateThreadSendButton } from "./composer.js";
import { previewableImageType } from "../messages/rules.js";
import { rpc } from "../core/rpc.js";
import { state } from "../core/state.js";
import { showToast } from "../core/toast.js";

export const UPLOAD_LIMIT_BYTES = 25 * 1024 * 1024;
const PREVIEW_DELAY_MS = 100;

/** The composer a target names: its pending list, strip id, box and send button rule. */
function composerOf(target) {
  const thread = target === "thread";
  return {
    thread,
    list: () => (thread ? state.threadPendingAttachments : state.pendingAttachments),
    setList: (list) => {
      if (thread) state.threadPendingAttachments = list;
      else state.pendingAttachments = list;
    },
    stripId: thread ? "pending-attachments-thread" : "pending-attachments",
    box: () => byId(thread ? "thread-input" : "msg-input")?.closest(".composer-box"),
    updateButton: thread ? updateThreadSendButton : updateSendButton,
  };
}

/** Redraws a composer's strip of pending files, creating it on first use. */
export function renderPendingStrip(target) {
  const composer = composerOf(target);
  let strip = byId(composer.stripId);
  const list = composer.list();
  if (!strip) {
    if (list.length === 0) return;
    const box = composer.box();
    if (!box) return;
    strip = elementFrom(html`<div id="${composer.stripId}" class="attachment-chips" aria-label="Files to send"></div>`);
    box.prepend(strip);
  }
  setHtml(
    strip,
    html`${list.map((attachment) => html`<span class="chip"><i class="bi bi-paperclip" aria-hidden="true"></i> <span>${attachment.filename || "attachment"}</span><button type="button" data-remove-attachment="${attachment.id}" data-target="${composer.thread ? "thread" : "main"}" title="Remove ${attachment.filename || "attachment"}" aria-label="Remove ${attachment.filename || "attachment"}">×</button></span>`)}`,
  );
}

function readAsBase64(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      const text = String(reader.result || "");
      resolve(text.slice(text.indexOf(",") + 1));
    };
    reader.onerror = () => reject(reader.error || new Error("the file could not be read"));
    reader.readAsDataURL(file);
  });
}

/** Uploads chosen files one after another into a composer's pending list. */
export async function uploadFiles(files, target) {
  const composer = composerOf(target);
  for (const file of files) {
    if (file.size > UPLOAD_LIMIT_BYTES) {
      showToast(`File "${file.name}" too large (max 25MB)`, "error");
      continue;
    }
    try {
      const data = await readAsBase64(file);
      const params = { filename: file.name, data, mime_type: file.type || "application/octet-stream" };
      if (state.currentWorkspace) params.workspace_id = state.currentWorkspace.id;
      const attachment = await rpc("attachment.upload", params);
      composer.setList([...composer.list(), attachment]);
      renderPendingStrip(target);
      composer.updateButton();
    } catch (error) {
      console.error("attachment.upload failed:", error);
      showToast(`Failed to upload "${file.name}"`, "error");
    }
  }
}

/** Opens the browser's file chooser for a composer ("thread", or the main one). */
export function showAttachmentPicker(target) {
  const input = document.createElement("input");
  input.type = "file";
  input.multiple = true;
  input.addEventListener("change", () =>
    uploadFiles([...(input.files || [])], target === "thread" ? "thread" : "main"),
  );
  input.click();
}

function removePending(target, attachmentId) {
  const composer = composerOf(target);
  const attachment = composer.list().find((a) => a.id === Number(attachmentId));
  if (!attachment) return;
  composer.setList(composer.list().filter((a) => a !== attachment));
  rpc("attachment.delete", { id: attachment.id }).catch((error) => {
    console.warn("attachment.delete failed:", error);
    showToast(
      `Couldn’t remove “${attachment.filename || "attachment"}” right now — will be cleaned up automatically`,
      "error",
    );
  });
  renderPendingStrip(target);
  composer.updateButton();
}

export const removePendingAttachment = (attachmentId) => removePending("main", attachmentId);
export const removeThreadPendingAttachment = (attachmentId) => removePending("thread", attachmentId);

/** Fills the hidden previews of image attachments under `root`, 100 ms after drawing. */
export function loadImagePreviews(root) {
  setTimeout(() => {
    for (const image of root.querySelectorAll('img[id^="att-img-"]')) {
      if (image.getAttribute("src")) continue;
      const id = Number(image.id.slice("att-img-".length));
      image.setAttribute("src", "data:,");
      rpc("attachment.get", { id, include_data: true })
        .then((attachment) => {
          const type = previewableImageType(attachment?.mime_type);
          if (!type || !attachment.data) return;
          image.src = `data:${type};base64,${attachment.data}`;
          image.hidden = false;
        })
        .catch((error) => console.warn("image preview failed:", error));
    }
  }, PREVIEW_DELAY_MS);
}

/** Binds the strips' remove buttons once (the strips are created later, inside the boxes). */
export function bindAttachmentStrips() {
  document.addEventListener("click", (event) => {
    const button = /** @type {Element} */ (event.target).closest?.("[data-remove-attachment]");
    if (!button) return;
    removePending(button.getAttribute("data-target"), button.getAttribute("data-remove-attachment"));
  });
}
