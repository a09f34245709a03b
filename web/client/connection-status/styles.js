// The connection popover's own look. The chat page loads only Bootstrap's script, not its style
// sheet, so the popover brings its styling along: one small <style> element, added once, with
// every rule under the popover's own class. Colours come from the page's theme variables
// (--surface, --border, --text, --text-secondary) where the page has them, else from Bootstrap's
// (the dashboard), else from fixed light colours. It also sets Bootstrap's popover variables, so
// that Bootstrap's own rules, where the page has them, draw the same popover.

import { STATES } from "./states.js";

export const STYLE_ELEMENT_ID = "conn-status-style";

/** Class that Bootstrap puts on the popover element (its `customClass`). */
export const POPOVER_CLASS = "conn-status-popover";

const P = `.${POPOVER_CLASS}`;
const FAILED_RED = STATES.disconnected.color;

const headingColours = Object.entries(STATES)
  .map(([state, look]) => `${P} .conn-status-heading-${state}{color:${look.color}}`)
  .join("\n");

export const STYLE_TEXT = `
${P}{
  --conn-status-bg:var(--surface,var(--bs-body-bg,#ffffff));
  --conn-status-border:var(--border,var(--bs-border-color,#d0d7de));
  --conn-status-text:var(--text,var(--bs-body-color,#1f2328));
  --conn-status-muted:var(--text-secondary,var(--bs-secondary-color,#656d76));
  --conn-status-button:var(--surface-hover,var(--bs-tertiary-bg,rgba(127,127,127,.12)));
  --bs-popover-bg:var(--conn-status-bg);
  --bs-popover-border-color:var(--conn-status-border);
  --bs-popover-arrow-border:var(--conn-status-border);
  --bs-popover-header-bg:var(--conn-status-bg);
  --bs-popover-body-color:var(--conn-status-text);
  --bs-popover-arrow-width:12px;--bs-popover-arrow-height:6px;--bs-popover-border-width:1px;
  position:absolute;top:0;left:0;z-index:10000;display:block;box-sizing:border-box;
  min-width:240px;max-width:320px;margin:0;padding:0;
  background:var(--conn-status-bg);color:var(--conn-status-text);
  border:1px solid var(--conn-status-border);border-radius:6px;
  box-shadow:var(--shadow,0 10px 28px rgba(0,0,0,.22),0 2px 6px rgba(0,0,0,.12));
  font-family:inherit;font-size:13px;font-weight:400;line-height:1.45;text-align:left;
  white-space:normal;overflow-wrap:break-word;
}
${P}.fade{transition:opacity .15s linear}
${P}.fade:not(.show){opacity:0}
${P} .popover-header{
  margin:0;padding:8px 12px;border:0;border-bottom:1px solid var(--conn-status-border);
  border-radius:6px 6px 0 0;background:transparent;color:var(--conn-status-muted);
  font-size:11px;font-weight:600;line-height:1.4;letter-spacing:.06em;text-transform:uppercase;
}
${P}[data-popper-placement] .popover-header::before{display:none}
${P} .popover-body{padding:10px 12px 12px;color:var(--conn-status-text)}
${P} > .popover-arrow{position:absolute;display:block;width:12px;height:6px}
${P} > .popover-arrow::before,${P} > .popover-arrow::after{
  content:"";position:absolute;display:block;width:0;height:0;border:0 solid transparent;
}
${P}[data-popper-placement^="bottom"] > .popover-arrow{top:-7px}
${P}[data-popper-placement^="bottom"] > .popover-arrow::before{top:0;border-width:0 6px 6px;border-bottom-color:var(--conn-status-border)}
${P}[data-popper-placement^="bottom"] > .popover-arrow::after{top:1px;border-width:0 6px 6px;border-bottom-color:var(--conn-status-bg)}
${P}[data-popper-placement^="top"] > .popover-arrow{bottom:-7px}
${P}[data-popper-placement^="top"] > .popover-arrow::before{bottom:0;border-width:6px 6px 0;border-top-color:var(--conn-status-border)}
${P}[data-popper-placement^="top"] > .popover-arrow::after{bottom:1px;border-width:6px 6px 0;border-top-color:var(--conn-status-bg)}
${P} .conn-status-content{min-width:220px}
${P} .conn-status-heading{display:flex;align-items:center;gap:7px;margin:0 0 8px;font-size:14px;font-weight:700}
${P} .conn-status-heading-dot{flex:none;width:8px;height:8px;border-radius:50%;background:currentColor}
${headingColours}
${P} .conn-status-table{width:100%;margin:0 0 8px;border-collapse:collapse;border:0}
${P} .conn-status-table td{padding:5px 0;border:0;vertical-align:baseline;background:transparent;color:inherit}
${P} .conn-status-table tr + tr td{border-top:1px solid var(--conn-status-border)}
${P} .conn-status-table .conn-status-name{padding-right:12px;white-space:nowrap;font-weight:600}
${P} .conn-status-table .conn-status-value{text-align:right;overflow-wrap:anywhere}
${P} .conn-status-icon{display:inline-block;width:1.1em;text-align:center;font-weight:700}
${P} .conn-status-icon-ok{color:${STATES.connected.color}}
${P} .conn-status-icon-failed{color:${FAILED_RED}}
${P} .conn-status-icon-pending{color:var(--conn-status-muted)}
${P} .conn-status-secondary{color:var(--conn-status-muted);font-size:12px}
${P} .conn-status-error{color:${FAILED_RED};font-size:12px;font-weight:600}
${P} .conn-status-strong{font-size:12px;font-weight:700}
${P} .conn-status-time{margin:0 0 10px;color:var(--conn-status-muted);font-size:11.5px}
${P} .conn-status-recheck{
  display:block;width:100%;margin:0;padding:5px 10px;cursor:pointer;
  font:inherit;font-size:12.5px;font-weight:600;color:var(--conn-status-text);
  background:var(--conn-status-button);border:1px solid var(--conn-status-border);border-radius:6px;
}
${P} .conn-status-recheck:hover{border-color:var(--conn-status-muted)}
${P} .conn-status-recheck:focus-visible{outline:2px solid var(--primary,var(--bs-primary,#3b82f6));outline-offset:1px}
`;

/**
 * Adds the popover's style sheet to the document once.
 * @param {Document} doc
 */
export function injectStyles(doc) {
  if (!doc || !doc.head || typeof doc.createElement !== "function") return;
  if (doc.getElementById(STYLE_ELEMENT_ID)) return;
  const style = doc.createElement("style");
  style.id = STYLE_ELEMENT_ID;
  style.textContent = STYLE_TEXT;
  doc.head.appendChild(style);
}
