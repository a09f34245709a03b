// renderMarkdown over the page's libraries, with the chat's mention spans and canvas cards.
import { BASE_PATH } from "./config.js";
import { createPageMarkdownRenderer } from "../../shared/markdown.js";

export const renderMarkdown = createPageMarkdownRenderer({ basePath: BASE_PATH });
