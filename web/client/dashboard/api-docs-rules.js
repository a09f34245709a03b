// Pure rules of the API docs tab: where the fallback document lives, how methods are grouped,
// and how a parameter's type reads.

/**
 * The OpenRPC document next to the RPC path: a trailing "/rpc" removed, then "/openrpc.json".
 * @param {string} rpcPath
 */
export function openrpcFallbackUrl(rpcPath) {
  return String(rpcPath).replace(/\/rpc$/, "") + "/openrpc.json";
}

/**
 * Methods grouped by the part of the name before the first "." ("other" without a dot), groups
 * sorted by name; methods keep the document's order within their group.
 * @param {Array<{ name?: string }>} methods
 * @returns {{ name: string, methods: any[] }[]}
 */
export function groupMethods(methods) {
  const groups = new Map();
  for (const method of Array.isArray(methods) ? methods : []) {
    const name = String(method?.name ?? "");
    const dot = name.indexOf(".");
    const group = dot > 0 ? name.slice(0, dot) : "other";
    if (!groups.has(group)) groups.set(group, []);
    groups.get(group).push(method);
  }
  return [...groups.keys()].sort().map((name) => ({ name, methods: groups.get(name) }));
}

/**
 * A parameter's type: the schema's type ("object" when it has none, "?" without a schema), with
 * enum values in parentheses.
 * @param {any} schema
 */
export function paramTypeText(schema) {
  if (!schema || typeof schema !== "object") return "?";
  const type = Array.isArray(schema.type) ? schema.type.join(" | ") : String(schema.type ?? "object");
  return Array.isArray(schema.enum) ? `${type} (${schema.enum.join(", ")})` : type;
}

/**
 * The header lines of the document: title, description and "Version: {v} | {n} methods".
 * @param {any} doc
 */
export function docHeader(doc) {
  const info = doc && typeof doc.info === "object" && doc.info ? doc.info : null;
  const count = Array.isArray(doc?.methods) ? doc.methods.length : 0;
  return {
    title: info?.title ?? "Orvo Collab API",
    description: info?.description ?? "",
    meta: `Version: ${info ? (info.version ?? "?") : "?"} | ${count} methods`,
  };
}
