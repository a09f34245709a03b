// The emoji the picker offers, by category, in the order shown.

/** @type {{name: string, emoji: string[]}[]} */
export const EMOJI_CATEGORIES = [
  {
    name: "Smileys",
    emoji: [
      "😀",
      "😃",
      "😄",
      "😁",
      "😆",
      "😅",
      "🤣",
      "😂",
      "🙂",
      "😊",
      "😇",
      "🥰",
      "😍",
      "😘",
      "😋",
      "😛",
      "🤔",
      "🤫",
      "🤐",
      "😑",
      "😬",
      "🙄",
      "😴",
      "🤢",
      "🤮",
      "🤧",
      "🥳",
      "🤩",
      "😎",
      "🤓",
      "😤",
      "😠",
      "🤬",
      "😈",
      "💀",
      "☠️",
      "💩",
      "🤡",
      "👹",
      "👻",
      "👽",
      "🤖",
    ],
  },
  {
    name: "Hands",
    emoji: [
      "👍",
      "👎",
      "👌",
      "✌️",
      "🤞",
      "🤟",
      "🤘",
      "🤙",
      "👈",
      "👉",
      "👆",
      "👇",
      "☝️",
      "✋",
      "🤚",
      "🖐️",
      "🖖",
      "👋",
      "🤝",
      "🙏",
      "✍️",
      "💪",
      "🦾",
      "🫶",
      "👏",
      "🫡",
    ],
  },
  { name: "Hearts", emoji: ["❤️", "🧡", "💛", "💚", "💙", "💜", "🖤", "🤍", "🤎", "💔", "💕", "💖", "💗", "💘", "💝"] },
  {
    name: "Objects",
    emoji: [
      "🔥",
      "⭐",
      "🌟",
      "✨",
      "💥",
      "💫",
      "🎉",
      "🎊",
      "🏆",
      "🥇",
      "🎯",
      "💡",
      "📌",
      "📎",
      "✅",
      "❌",
      "⚠️",
      "💬",
      "👀",
      "🚀",
      "⏰",
      "🔔",
      "📢",
      "💻",
      "🔧",
      "🔑",
      "🎵",
      "📚",
    ],
  },
];

/**
 * The categories with the emoji that contain the filter text; all of them for an empty filter,
 * categories left empty dropped. Only emoji characters can match.
 * @param {string} filter
 */
export function filterEmojiCategories(filter) {
  const text = String(filter ?? "");
  return EMOJI_CATEGORIES.map((category) => ({
    name: category.name,
    emoji: text ? category.emoji.filter((emoji) => emoji.includes(text)) : category.emoji,
  })).filter((category) => category.emoji.length > 0);
}

/**
 * Where the picker goes next to the button that opened it: 4 px above, left-aligned; below when
 * there is no room above; kept 4 px inside the window on every side.
 * @param {{top: number, bottom: number, left: number, right: number}} anchor the button's box
 * @param {{width: number, height: number}} picker
 * @param {{width: number, height: number}} win
 */
export function pickerPosition(anchor, picker, win) {
  let top = anchor.top - picker.height - 4;
  if (top < 4) top = anchor.bottom + 4;
  let left = anchor.left;
  if (left + picker.width > win.width - 4) left = Math.max(4, anchor.right - picker.width);
  if (left < 4) left = 4;
  if (top + picker.height > win.height - 4) top = win.height - 4 - picker.height;
  return { top, left };
}
