// Pure formatting rules of the dashboard: uptimes and times.
import { parseTimestamp } from "../shared/format.js";

/**
 * An uptime in the largest units that fit: "59s" under a minute, "12m" under an hour, else
 * hours and the remaining minutes, "1h 2m". Parts of a second and of a minute are dropped.
 * @param {number} seconds
 * @returns {string}
 */
export function formatUptime(seconds) {
  const total = Math.max(0, Math.floor(Number(seconds) || 0));
  if (total < 60) return `${total}s`;
  if (total < 3600) return `${Math.floor(total / 60)}m`;
  return `${Math.floor(total / 3600)}h ${Math.floor((total % 3600) / 60)}m`;
}

/**
 * The local date and time of a record's time; "-" when it is missing, the raw value when it is
 * not a date. The backend writes UTC without a zone, read as UTC (as the chat does).
 * @param {unknown} value
 * @param {(date: Date) => string} [show] how a date is written (the browser's locale by default)
 * @returns {string}
 */
export function formatTime(value, show = (date) => date.toLocaleString()) {
  if (value === null || value === undefined || value === "") return "-";
  const date = typeof value === "string" || typeof value === "number" ? parseTimestamp(value) : null;
  if (!date || Number.isNaN(date.getTime())) return String(value);
  return show(date);
}
