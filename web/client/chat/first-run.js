// The one-time set-up of a user without any workspace: a workspace name and a first channel.
import { byId, elementFrom, html } from "../shared/dom.js";
import { CHANNEL_HINT, NAME_MAX_LENGTH, validateChannelName, validateWorkspaceName } from "./first-run-rules.js";
import { focusComposer } from "./core/accessibility.js";
import { rpc } from "./core/rpc.js";
import { state } from "./core/state.js";
import { showToast } from "./core/toast.js";

/**
 * @param {{ selectWorkspace: (ws: any) => Promise<void>, switchUser: () => void }} actions
 */
export function showFirstRunSetup(actions) {
  byId("first-run-overlay")?.remove();
  const name = state.currentUser?.name ?? "";
  const canSwitch = state.users.length > 1;
  const overlay =
    elementFrom(html`<div id="first-run-overlay" class="first-run-overlay" role="dialog" aria-modal="true" aria-labelledby="first-run-title">
    <form class="first-run-dialog" novalidate>
      <div class="welcome-mark"><i class="bi bi-rocket-takeoff" aria-hidden="true"></i></div>
      <h2 id="first-run-title"></h2>
      <p class="first-run-lead">Let's set up your workspace. One-time step.</p>
      <div class="field">
        <label class="field-label" for="first-run-ws-name">Workspace name</label>
        <input id="first-run-ws-name" class="input" maxlength="${NAME_MAX_LENGTH}" autocomplete="off" aria-describedby="first-run-ws-hint">
        <div id="first-run-ws-hint" class="field-hint" aria-live="polite"></div>
      </div>
      <div class="field">
        <label class="field-label" for="first-run-ch-name">First channel</label>
        <input id="first-run-ch-name" class="input" maxlength="${NAME_MAX_LENGTH}" placeholder="general" autocomplete="off" aria-describedby="first-run-ch-hint">
        <div id="first-run-ch-hint" class="field-hint" aria-live="polite"></div>
      </div>
      <div id="first-run-error" class="form-error" role="alert"></div>
      <button id="first-run-submit" type="submit" class="btn btn-primary btn-block">Create workspace</button>
      ${canSwitch ? html`<button type="button" class="link-btn" data-first-run="switch">Switch user</button>` : html``}
    </form>
  </div>`);
  overlay.querySelector("#first-run-title").textContent = `Welcome, ${name}`;
  document.body.appendChild(overlay);

  const form = overlay.querySelector("form");
  const wsInput = /** @type {HTMLInputElement} */ (overlay.querySelector("#first-run-ws-name"));
  const chInput = /** @type {HTMLInputElement} */ (overlay.querySelector("#first-run-ch-name"));
  const submit = /** @type {HTMLButtonElement} */ (overlay.querySelector("#first-run-submit"));
  const errorLine = overlay.querySelector("#first-run-error");
  wsInput.value = `${name}'s Workspace`;
  chInput.value = "general";

  const fields = [
    {
      input: wsInput,
      hint: overlay.querySelector("#first-run-ws-hint"),
      validate: validateWorkspaceName,
      hintText: "The name everyone sees at the top of the sidebar.",
    },
    {
      input: chInput,
      hint: overlay.querySelector("#first-run-ch-hint"),
      validate: validateChannelName,
      hintText: CHANNEL_HINT,
    },
  ];
  const refresh = () => {
    let valid = true;
    for (const field of fields) {
      const message = field.validate(field.input.value);
      field.hint.textContent = message ?? field.hintText;
      field.hint.classList.toggle("invalid", message !== null);
      field.input.setAttribute("aria-invalid", String(message !== null));
      if (message !== null) valid = false;
    }
    submit.disabled = !valid;
    return valid;
  };
  for (const field of fields) {
    field.input.addEventListener("input", refresh);
    field.input.addEventListener("blur", refresh);
  }

  let busy = false;
  const setBusy = (on) => {
    busy = on;
    wsInput.disabled = on;
    chInput.disabled = on;
    submit.disabled = on;
    submit.replaceChildren();
    if (on) {
      submit.appendChild(elementFrom(html`<span class="spinner" aria-hidden="true"></span>`));
      submit.append(" Creating…");
    } else {
      submit.textContent = "Create workspace";
      refresh();
    }
  };

  const create = async () => {
    if (busy || !refresh()) return;
    errorLine.textContent = "";
    setBusy(true);
    let workspace;
    try {
      workspace = await rpc("workspace.create", { name: wsInput.value.trim(), description: "" });
    } catch (error) {
      setBusy(false);
      errorLine.textContent = `Failed: ${error && error.message ? error.message : "Unknown error"}`;
      return;
    }
    state.workspaces = [workspace];
    try {
      await rpc("channel.create", { workspace_id: workspace.id, name: chInput.value.trim() || "general" });
    } catch (error) {
      // The workspace stands; its channel list falls back to "general".
      console.error("first channel could not be created:", error);
    }
    overlay.remove();
    await actions.selectWorkspace(workspace);
    showToast(`Welcome to ${workspace.name}`);
    focusComposer();
  };

  form.addEventListener("submit", (event) => {
    event.preventDefault();
    create();
  });
  overlay.addEventListener("keydown", (event) => {
    if (event.key === "Enter" && (event.ctrlKey || event.metaKey)) {
      event.preventDefault();
      create();
    } else if (event.key === "Enter" && event.target === wsInput) {
      event.preventDefault();
      chInput.focus();
    } else if (event.key === "Escape") {
      errorLine.textContent = "";
    }
  });
  overlay.querySelector('[data-first-run="switch"]')?.addEventListener("click", () => {
    overlay.remove();
    actions.switchUser();
  });

  refresh();
  wsInput.focus();
  wsInput.select();
}
