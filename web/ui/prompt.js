// The app's own text and confirm prompts, in place of the browser's
// dialogs: ordinary DOM with real focus, so a pointer, a keyboard, a
// gamepad and assistive technology all work the same.

import { el } from "./ui.js";

let promptSeq = 0;

function doc() {
  return globalThis.document;
}

// Opens one prompt; resolves with the accepted answer or the cancel answer.
function openPrompt(kind, options) {
  const opts = options || {};
  const isText = kind === "text";
  return new Promise((resolve) => {
    const d = doc();
    const previous = d.activeElement;
    const titleText = opts.title || (isText ? "Enter a name" : "Are you sure?");
    const titleId = "controller-prompt-title-" + ++promptSeq;
    let done = false;

    const input = isText
      ? el("input", {
          class: "controller-prompt-input",
          type: opts.type || "text",
          placeholder: opts.placeholder || null,
          "aria-label": opts.label || opts.title || "Value",
          "data-focus-item": "",
          autocomplete: "off",
        })
      : null;
    if (input) input.value = opts.value === undefined || opts.value === null ? "" : String(opts.value);

    const finish = (accepted) => {
      if (done) return;
      done = true;
      d.removeEventListener("keydown", onKey, true);
      if (overlay.parentNode) overlay.parentNode.removeChild(overlay);
      if (previous && previous !== d.body && previous.isConnected && typeof previous.focus === "function") {
        previous.focus();
      }
      if (isText) resolve(accepted ? String(input.value ?? "").trim() : null);
      else resolve(!!accepted);
    };

    // Caught at the document in the capture phase, before anything else
    // sees the key: Escape cancels, Enter accepts (in the input for text);
    // keys in an on-screen keyboard opened on the field are left to it.
    const onKey = (ev) => {
      // The on-screen keyboard over the prompt's field reads its own keys.
      if (ev.target && typeof ev.target.closest === "function" && ev.target.closest(".osk-overlay")) return;
      if (ev.key === "Escape") {
        ev.preventDefault();
        ev.stopImmediatePropagation();
        finish(false);
        return;
      }
      if (ev.key === "Enter") {
        if (isText && ev.target !== input) return;
        ev.preventDefault();
        ev.stopImmediatePropagation();
        finish(true);
      }
    };

    const cancel = el(
      "button",
      { type: "button", class: "btn", "data-focus-key": "prompt:cancel", "data-focus-item": "", onclick: () => finish(false) },
      opts.cancelLabel || "Cancel",
    );
    const accept = el(
      "button",
      { type: "button", class: "btn primary", "data-focus-key": "prompt:accept", "data-focus-item": "", onclick: () => finish(true) },
      opts.confirmLabel || (isText ? "Create" : "Confirm"),
    );
    const panel = el(
      "div",
      {
        class: "controller-prompt-panel",
        role: "dialog",
        "aria-modal": "true",
        "aria-labelledby": titleId,
        "data-focus-container": "controller-prompt",
        "data-focus-axis": "vertical",
      },
      [
        el("h2", { class: "controller-prompt-title", id: titleId }, titleText),
        opts.message ? el("p", { class: "controller-prompt-message" }, String(opts.message)) : null,
        input,
        el(
          "div",
          { class: "controller-prompt-actions", "data-focus-container": "controller-prompt-actions", "data-focus-axis": "horizontal" },
          [cancel, accept],
        ),
      ],
    );
    panel.onclick = (ev) => ev.stopPropagation();
    const overlay = el("div", { class: "controller-prompt-overlay", onclick: () => finish(false) }, panel);

    d.addEventListener("keydown", onKey, true);
    d.body.appendChild(overlay);
    if (input) {
      input.focus();
      if (typeof input.select === "function") input.select();
    } else {
      cancel.focus();
    }
  });
}

// Resolves to the trimmed text (possibly empty), or null when cancelled.
export function requestText(options) {
  return openPrompt("text", options);
}

// Resolves to true when accepted, false when cancelled.
export function requestConfirm(options) {
  return openPrompt("confirm", options);
}
