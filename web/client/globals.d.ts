// The page globals our scripts read or assign, for the type check (web/jsconfig.json). The
// libraries' globals come from their own <script> tags; their shapes are not checked here.
export {};

declare global {
  interface Window {
    /** The mount prefix an embedding host may set before the chat script runs. */
    COLLAB_BASE?: string;
    /** The huddle script's manager (js/huddle.js), when it is loaded. */
    HuddleManager?: any;
    /** What the chat script publishes for hosts and the page's inline handlers. */
    CollabChat?: any;
    startConnectionStatusPoller?: (options?: object) => unknown;
    _connectionStatusPollNow?: () => unknown;
    mermaid?: any;
    marked?: any;
    DOMPurify?: any;
    hljs?: any;
  }
}
