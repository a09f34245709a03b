// Scripted answers of the server's health endpoint and the backend's ping, shared by the
// connection indicator's tests.

/** A health answer: JSON when `body` is not a string, else the text as it is. */
export function answer(status, body = {}) {
  const text = typeof body === "string" ? body : JSON.stringify(body);
  return { ok: status >= 200 && status < 300, status, json: async () => JSON.parse(text) };
}

export const HEALTHY = { service: "orvo_assistance", status: "ok", version: "0.5.0" };
export const pong = async () => ({ pong: true });
export const failWith = (failure) => async () => {
  throw failure;
};
