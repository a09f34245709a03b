// renderMarkdown over the page's libraries.
import { BASE_PATH } from "./config.js";
import { createMarkdownRenderer } from "../shared/markdown.js";

export const renderMarkdown = createMarkdownRenderer(() => ({
  marked: window.marked,
  DOMPurify: window.DOMPurify,
  hljs: window.hljs,
  basePath: BASE_PATH,
}));
