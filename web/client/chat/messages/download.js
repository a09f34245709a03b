// Downloading a message's attachment under its own name: the bytes come through the RPC
// (attachment.get with its data), so the download carries the caller's identity like every call.
import { rpc } from "../core/rpc.js";
import { showToast } from "../core/toast.js";

/** Downloads an attachment under its own name. */
export async function downloadAttachment(attachmentId) {
  try {
    const attachment = await rpc("attachment.get", { id: Number(attachmentId), include_data: true });
    const bytes = Uint8Array.from(atob(attachment.data || ""), (c) => c.charCodeAt(0));
    const url = URL.createObjectURL(new Blob([bytes], { type: attachment.mime_type || "application/octet-stream" }));
    const link = document.createElement("a");
    link.href = url;
    link.download = attachment.filename || "download";
    document.body.appendChild(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), 0);
  } catch (error) {
    console.error("download failed:", error);
    showToast("Download failed", "error");
  }
}
