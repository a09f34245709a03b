// The pure rules of the notifications list: what one row of the bell's dropdown shows. No DOM here.

/**
 * One row of the notifications dropdown.
 * @param {any} mention a record of `mention.list`
 */
export function notificationView(mention) {
  const data = mention && typeof mention.data === "object" && mention.data !== null ? mention.data : {};
  return {
    title: `${mention?.sender_name || "Someone"} mentioned you`,
    content: String(mention?.content ?? data.content ?? ""),
    createdAt: String(mention?.created_at ?? ""),
    mentionId: mention?.id ?? null,
    channelId: mention?.channel_id ?? data.channel_id ?? null,
    messageId: mention?.message_id ?? data.message_id ?? null,
  };
}
