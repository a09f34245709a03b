// Percentiles, medians and the number format of the report.

export function sorted(values) {
  return [...values].filter((v) => Number.isFinite(v)).sort((a, b) => a - b);
}
/** Nearest-rank percentile of sorted values. */
export function pct(values, p) {
  if (values.length === 0) return NaN;
  return values[Math.min(values.length - 1, Math.max(0, Math.ceil(p * values.length) - 1))];
}
export function median(values) {
  const s = sorted(values);
  if (s.length === 0) return NaN;
  const mid = s.length >> 1;
  return s.length % 2 ? s[mid] : (s[mid - 1] + s[mid]) / 2;
}
export function ms(value) {
  if (!Number.isFinite(value)) return "–";
  if (Math.abs(value) < 10) return value.toFixed(1);
  return Math.round(value).toLocaleString("en-US");
}
/** "median (min–max)" */
export function spread(values) {
  const s = sorted(values);
  if (s.length === 0) return "–";
  return `${ms(median(s))} (${ms(s[0])}–${ms(s[s.length - 1])})`;
}
export function percentiles(values) {
  const s = sorted(values);
  return { n: s.length, p50: pct(s, 0.5), p90: pct(s, 0.9), p99: pct(s, 0.99), max: s[s.length - 1], min: s[0] };
}
