// One connection check: this server's health endpoint first, then the backend's ping, then the
// page's extra rows. The check writes what it learns into the shared last-check record as it goes
// and settles on a state; it never throws, every failure becomes a state or a missing row.

/** @typedef {import("./states.js").ConnectionState} ConnectionState */

/**
 * @typedef {object} ExtraRow
 * @property {string} label
 * @property {string} value
 */

/**
 * What the last check found; the popover is drawn from it. null stands for "unknown" (still
 * checking) in the two results and for "none" in the texts.
 * @typedef {object} CheckRecord
 * @property {Date | null} time when the check started
 * @property {boolean | null} uiOk
 * @property {string | null} uiDetail service name and version from the health answer
 * @property {string | null} error why the health check failed
 * @property {boolean | null} backendOk
 * @property {string | null} backendDetail
 * @property {string | null} backendError
 * @property {ExtraRow[] | null} extraInfo
 */

/**
 * The part of a fetch Response the check reads.
 * @typedef {object} HealthResponse
 * @property {boolean} ok
 * @property {number} status
 * @property {() => Promise<unknown>} json
 */

/**
 * @typedef {object} CheckDeps
 * @property {string} healthUrl
 * @property {(url: string, init: object) => Promise<HealthResponse>} fetch
 * @property {(() => unknown) | undefined} [ping] resolves when the backend answers
 * @property {(() => unknown) | undefined} [extraInfo] resolves to extra popover rows
 * @property {((ms: number) => (AbortSignal | undefined)) | undefined} [timeoutSignal] a signal
 *   that aborts after ms; absent where the browser has no time-out signals
 * @property {() => Date} now
 * @property {() => void} redraw redraws the popover from the record
 */

/**
 * @typedef {object} CheckOutcome
 * @property {ConnectionState} state
 * @property {string | undefined} detail the failure text; undefined when connected
 */

export const HEALTH_TIMEOUT_MS = 3000;

/** The service name shown when the health answer does not name one. */
export const FALLBACK_SERVICE = "orvo_proc_ui";

/** @returns {CheckRecord} */
export function emptyRecord() {
  return {
    time: null,
    uiOk: null,
    uiDetail: null,
    error: null,
    backendOk: null,
    backendDetail: null,
    backendError: null,
    extraInfo: null,
  };
}

/**
 * The text of a failure: its message when it has one (an Error, a DOMException, a JSON-RPC error
 * object), the value itself when it is a string, else empty.
 * @param {unknown} failure
 * @returns {string}
 */
export function messageOf(failure) {
  if (typeof failure === "string") return failure;
  if (failure !== null && typeof failure === "object" && "message" in failure) {
    const message = /** @type {{message: unknown}} */ (failure).message;
    if (message !== null && message !== undefined) return String(message);
  }
  return "";
}

function isText(value) {
  return (typeof value === "string" && value !== "") || typeof value === "number";
}

/**
 * "service vVERSION" from a health answer: the service falls back to "orvo_proc_ui", the version
 * part is left out when the answer has none.
 * @param {Record<string, unknown>} body
 * @returns {string}
 */
export function describeService(body) {
  const service = isText(body.service) ? String(body.service) : FALLBACK_SERVICE;
  return isText(body.version) ? `${service} v${body.version}` : service;
}

/**
 * The extra rows a page's function gave: a list of { label, value } objects or [label, value]
 * pairs; anything else gives none.
 * @param {unknown} rows
 * @returns {ExtraRow[] | null}
 */
export function extraRowsFrom(rows) {
  if (!Array.isArray(rows)) return null;
  const text = (value) => (value === null || value === undefined ? "" : String(value));
  const out = [];
  for (const row of rows) {
    if (Array.isArray(row)) out.push({ label: text(row[0]), value: text(row[1]) });
    else if (row !== null && typeof row === "object") out.push({ label: text(row.label), value: text(row.value) });
  }
  return out;
}

/**
 * The health answer as an object; a body that is not a JSON object counts as an empty one.
 * @param {HealthResponse} response
 * @returns {Promise<Record<string, unknown>>}
 */
async function readBody(response) {
  try {
    /** @type {any} */
    const body = await response.json();
    return body !== null && typeof body === "object" && !Array.isArray(body) ? body : {};
  } catch {
    return {};
  }
}

/**
 * Runs one check, writing into `record` as it goes.
 * @param {CheckRecord} record the shared last-check record
 * @param {CheckDeps} deps
 * @returns {Promise<CheckOutcome>}
 */
export async function runCheck(record, deps) {
  Object.assign(record, emptyRecord(), { time: deps.now() });

  // This server first: without it nothing else can be reached.
  let body;
  try {
    const init = { method: "GET", cache: "no-store" };
    const signal = deps.timeoutSignal ? deps.timeoutSignal(HEALTH_TIMEOUT_MS) : undefined;
    if (signal) init.signal = signal;
    const response = await deps.fetch(deps.healthUrl, init);
    if (!response.ok) return serverDown(record, deps, `HTTP ${response.status}`);
    body = await readBody(response);
  } catch (failure) {
    return serverDown(record, deps, messageOf(failure));
  }
  record.uiOk = true;
  record.uiDetail = describeService(body);

  // Then the backend behind it, when the page gave a ping; the ping has no time-out of its own.
  if (deps.ping) {
    try {
      await deps.ping();
    } catch (failure) {
      const text = messageOf(failure);
      record.backendOk = false;
      record.backendError = text;
      deps.redraw();
      return { state: "backend-down", detail: text };
    }
    record.backendOk = true;
    record.backendDetail = "responding";
  }

  if (deps.extraInfo) {
    try {
      record.extraInfo = extraRowsFrom(await deps.extraInfo());
    } catch {
      record.extraInfo = null;
    }
  }
  deps.redraw();
  return { state: "connected", detail: undefined };
}

/**
 * @param {CheckRecord} record
 * @param {CheckDeps} deps
 * @param {string} text
 * @returns {CheckOutcome}
 */
function serverDown(record, deps, text) {
  record.uiOk = false;
  record.error = text;
  deps.redraw();
  return { state: "disconnected", detail: text };
}
