// Pure helpers for names, colours and times, shared by every view.

export const USER_COLORS = [
  "#e74c3c",
  "#e67e22",
  "#f1c40f",
  "#2ecc71",
  "#1abc9c",
  "#3498db",
  "#9b59b6",
  "#e91e63",
  "#00bcd4",
  "#ff5722",
  "#795548",
  "#607d8b",
  "#4caf50",
  "#ff9800",
  "#673ab7",
];

/**
 * A stable colour per name: the 32-bit string hash (h * 31 + c) over UTF-16 code units.
 * @param {string} name
 * @returns {string}
 */
export function userColor(name) {
  let h = 0;
  const text = String(name ?? "");
  for (let i = 0; i < text.length; i++) h = (h << 5) - h + text.charCodeAt(i);
  return USER_COLORS[Math.abs(h) % USER_COLORS.length];
}

function relativeLuminance(hex) {
  const channels = [1, 3, 5].map((at) => parseInt(hex.slice(at, at + 2), 16) / 255);
  const [r, g, b] = channels.map((c) => (c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4));
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

const LIGHT_TEXT = "#ffffff";
// Black, not a softer near-black: on the pink and the slate of the list neither white nor
// #111827 reaches 4.5:1, black does.
const DARK_TEXT = "#000000";

/**
 * The text colour that reads best on a background colour ("#rrggbb"): white or black,
 * whichever has the higher contrast ratio.
 * @param {string} background
 */
export function readableTextColor(background) {
  const bg = relativeLuminance(background);
  const contrast = (text) => {
    const fg = relativeLuminance(text);
    return (Math.max(fg, bg) + 0.05) / (Math.min(fg, bg) + 0.05);
  };
  return contrast(LIGHT_TEXT) >= contrast(DARK_TEXT) ? LIGHT_TEXT : DARK_TEXT;
}

/**
 * The inline style of an avatar: the name's colour with readable initials on it.
 * @param {string} name
 */
export function avatarStyle(name) {
  const background = userColor(name);
  return `background:${background};color:${readableTextColor(background)}`;
}

/**
 * The first character of each space-separated word, upper-cased, at most two; "?" when empty.
 * The result comes from record text: escape it wherever it enters markup.
 * @param {string} name
 */
export function initials(name) {
  const letters = String(name ?? "")
    .split(" ")
    .filter((word) => word.length > 0)
    .map((word) => Array.from(word)[0])
    .join("")
    .toUpperCase();
  return letters ? Array.from(letters).slice(0, 2).join("") : "?";
}

const HAS_ZONE = /(?:Z|[+-]\d\d:?\d\d)$/i;

/**
 * The backend writes UTC times without a zone ("2026-12-15 09:30:00"); they are read as UTC
 * everywhere, so that times, date dividers and "5m ago" agree in every time zone.
 * @param {string|number|Date} timestamp
 * @returns {Date}
 */
export function parseTimestamp(timestamp) {
  if (timestamp instanceof Date) return timestamp;
  if (typeof timestamp === "number") return new Date(timestamp);
  const text = String(timestamp ?? "")
    .trim()
    .replace(" ", "T");
  return new Date(HAS_ZONE.test(text) ? text : text + "Z");
}

const toDate = parseTimestamp;

/**
 * Local time with numeric hour and two-digit minutes.
 * @param {string} timestamp
 */
export function timeStr(timestamp) {
  return toDate(timestamp).toLocaleTimeString([], { hour: "numeric", minute: "2-digit" });
}

/**
 * "Today", "Yesterday", or the local date with long weekday, long month and numeric day.
 * @param {string} timestamp
 * @param {Date} [now]
 */
export function dateStr(timestamp, now = new Date()) {
  const date = toDate(timestamp);
  const sameDay = (a, b) =>
    a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
  if (sameDay(date, now)) return "Today";
  const yesterday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1);
  if (sameDay(date, yesterday)) return "Yesterday";
  return date.toLocaleDateString([], { weekday: "long", month: "long", day: "numeric" });
}

/**
 * How long ago a UTC timestamp (written without a zone) was: "just now", "{n}m ago", "{n}h ago",
 * "{n}d ago".
 * @param {string} timestamp
 * @param {number} [nowMs]
 */
export function timeAgo(timestamp, nowMs = Date.now()) {
  const seconds = (nowMs - parseTimestamp(timestamp).getTime()) / 1000;
  if (seconds < 60) return "just now";
  if (seconds < 3600) return `${Math.floor(seconds / 60)}m ago`;
  if (seconds < 86400) return `${Math.floor(seconds / 3600)}h ago`;
  return `${Math.floor(seconds / 86400)}d ago`;
}
