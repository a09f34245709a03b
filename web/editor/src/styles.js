// The few rules the editor's own nodes need. They are adopted as a constructed style sheet, so
// a Content-Security-Policy without 'unsafe-inline' styles does not block them, and only once
// per document. Colours follow Bootstrap's variables when the page has them.

const CSS = `
.collab-editor .ProseMirror { outline: none; min-height: 4rem; }
.collab-editor .ProseMirror p.is-editor-empty:first-child::before {
  content: attr(data-placeholder); float: left; height: 0; pointer-events: none;
  color: var(--bs-secondary-color, #6c757d);
}
.collab-editor img { max-width: 100%; height: auto; }
.collab-callout {
  margin: .75rem 0; padding: .5rem .75rem; border-left: .25rem solid var(--collab-callout-color);
  border-radius: .25rem; background: color-mix(in srgb, var(--collab-callout-color) 10%, transparent);
}
.collab-callout > p { margin: .25rem 0; }
.collab-callout[data-callout="info"] { --collab-callout-color: var(--bs-info, #0dcaf0); }
.collab-callout[data-callout="warning"] { --collab-callout-color: var(--bs-warning, #ffc107); }
.collab-callout[data-callout="success"] { --collab-callout-color: var(--bs-success, #198754); }
.collab-callout[data-callout="danger"] { --collab-callout-color: var(--bs-danger, #dc3545); }
.collab-embed {
  display: flex; width: fit-content; max-width: 100%; margin: .25rem 0; padding: .375rem .75rem; gap: .5rem;
  border: 1px solid var(--bs-border-color, #dee2e6); border-radius: .5rem;
}
.collab-embed-link { display: inline-flex; gap: .375rem; text-decoration: none; }
.collab-embed-label { font-weight: 600; }
.collab-embed-id { color: var(--bs-secondary-color, #6c757d); }
.collab-editor .ProseMirror-selectednode.collab-embed { outline: 2px solid var(--bs-primary, #0d6efd); }
.collaboration-carets__caret {
  position: relative; margin: 0 -1px; border-left: 1px solid; border-right: 1px solid;
  word-break: normal; pointer-events: none;
}
.collaboration-carets__label {
  position: absolute; top: -1.4em; left: -1px; padding: .1rem .3rem; border-radius: 3px 3px 3px 0;
  color: #fff; font-size: .75rem; font-weight: 600; line-height: normal; white-space: nowrap;
  user-select: none;
}
`;

const adopted = new WeakSet();

export function adoptStyles(document) {
  if (!document || adopted.has(document) || !("adoptedStyleSheets" in document)) return;
  const sheet = new document.defaultView.CSSStyleSheet();
  sheet.replaceSync(CSS);
  document.adoptedStyleSheets = [...document.adoptedStyleSheets, sheet];
  adopted.add(document);
}
