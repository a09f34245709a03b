// The page's two published values.
import { metaContent, readBasePath } from "../shared/base-path.js";

/** The mount prefix, without trailing slashes ("" at the root). */
export const BASE_PATH = readBasePath({ trimTrailingSlashes: true });

/** Where JSON-RPC calls go ("/rpc" when the page does not say). */
export const RPC_PATH = metaContent("rpc-path") ?? "/rpc";
