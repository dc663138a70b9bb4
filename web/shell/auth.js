// The pairing gate: decides before the shell renders whether the client may
// enter, and shows the pairing card (a device of this server's origin) or
// the connect card (a copy of the client hosted elsewhere) when it may not.
// It comes back whenever a request later answers 401.

import {
  api,
  clearToken,
  consumeServerConnectionParams,
  forgetOwnOriginTokens,
  forgetServer,
  getKnownServers,
  getServerBaseURL,
  getToken,
  isRemoteServer,
  onUnauthorized,
  setServerBaseURL,
  setToken,
} from "../data/api.js";
import { clearHomeCache, noteActiveProfile } from "../data/home-cache.js";
import { el } from "../ui/ui.js";

const GATE_ID = "pair-gate";
const NOT_ORVANE = "That URL does not look like an Orvane server.";

const doc = () => globalThis.document;
const reload = () => globalThis.location.reload();

function removeGate() {
  const old = doc().getElementById(GATE_ID);
  if (old && old.parentNode) old.parentNode.removeChild(old);
}

function showGate(kind, children) {
  removeGate();
  const gate = el("div", { id: GATE_ID, "data-gate": kind }, el("div", { class: "pair-card" }, children));
  doc().body.appendChild(gate);
  return gate;
}

const gateKind = () => {
  const g = doc().getElementById(GATE_ID);
  return g ? g.getAttribute("data-gate") : "";
};

function field(label, input) {
  return el("label", { class: "pair-field" }, [el("span", { class: "pair-label" }, label), input]);
}

async function requireHealthy() {
  const health = await api.health();
  if (!health || health.ok !== true) throw new Error(NOT_ORVANE);
}

export function renderConnect(onConnected, message = "") {
  const address = el("input", {
    class: "pair-code",
    type: "url",
    autocomplete: "url",
    autocapitalize: "off",
    spellcheck: "false",
    "aria-label": "Server URL",
    placeholder: "https://media.example.com",
    value: getServerBaseURL(),
  });
  const token = el("input", {
    class: "pair-code",
    type: "password",
    autocomplete: "current-password",
    "aria-label": "Bearer token",
    placeholder: "Account token (brw_…) or paired device token",
  });
  const status = el("p", { class: "pair-status", role: "status" }, message || "");
  const connect = el("button", { type: "button", class: "btn primary" }, "Connect");

  async function run() {
    const raw = address.value.trim();
    if (!raw) {
      status.textContent = "Enter your Orvane server URL.";
      return;
    }
    connect.disabled = true;
    status.textContent = "Connecting...";
    let serverSet = false;
    const typed = token.value.trim();
    try {
      setServerBaseURL(raw);
      serverSet = true;
      if (typed) setToken(typed);
      if (isRemoteServer() && !getToken()) throw new Error("Enter an account or paired-device bearer token.");
      await requireHealthy();
      if (isRemoteServer()) await api.modes();
      removeGate();
      onConnected();
    } catch (err) {
      if (serverSet && typed) clearToken();
      status.textContent = (err && err.message) || "Connection failed.";
      connect.disabled = false;
    }
  }

  connect.onclick = run;
  address.onkeydown = (ev) => {
    if (ev.key === "Enter") {
      ev.preventDefault();
      token.focus();
    }
  };
  token.onkeydown = (ev) => {
    if (ev.key === "Enter") {
      ev.preventDefault();
      run();
    }
  };

  const known = getKnownServers();
  const knownList = known.length
    ? el(
        "div",
        { class: "pair-known" },
        known.map((url) =>
          el(
            "button",
            {
              type: "button",
              class: "btn",
              title: url,
              onclick: () => {
                address.value = url;
                run();
              },
            },
            url,
          ),
        ),
      )
    : null;

  const forget = getServerBaseURL()
    ? el(
        "button",
        {
          type: "button",
          class: "btn",
          onclick: () => {
            forgetServer();
            forgetOwnOriginTokens();
            clearHomeCache();
            address.value = "";
            status.textContent = "Server forgotten.";
          },
        },
        "Forget this server",
      )
    : null;

  showGate("connect", [
    el("div", { class: "pair-logo", "aria-hidden": "true" }),
    el("h1", { class: "pair-title" }, "Connect to Orvane"),
    el("p", { class: "pair-sub" }, "Choose your Mac server and sign in with an account bearer or paired-device token."),
    knownList,
    field("Server URL", address),
    field("Bearer token", token),
    el("div", { class: "pair-actions" }, [connect, forget]),
    status,
    el("p", { class: "pair-foot" }, "Embedded Orvane on the server keeps using this page automatically."),
  ]);
  setTimeout(() => (getServerBaseURL() ? token : address).focus(), 30);
}

let claiming = false;
// The length of a pairing code the server mints.
const PAIR_CODE_LENGTH = 8;

export function renderPairing(onPaired) {
  // Codes are eight characters of digits and capital letters, so the field
  // takes text, offers capitals and keeps what is typed upper-cased.
  const code = el("input", {
    class: "pair-code",
    type: "text",
    autocapitalize: "characters",
    autocorrect: "off",
    spellcheck: "false",
    placeholder: "ABCD1234",
    autocomplete: "one-time-code",
    "aria-label": "Pairing code",
    maxlength: String(PAIR_CODE_LENGTH),
  });
  const status = el("p", { class: "pair-status", role: "status" });
  const pair = el("button", { type: "button", class: "btn primary" }, "Pair this device");

  async function claim() {
    const value = code.value.trim().toUpperCase();
    if (!value) {
      status.textContent = "Enter the code shown on the server console.";
      return;
    }
    pair.disabled = true;
    status.textContent = "Pairing…";
    claiming = true;
    try {
      const answer = await api.pairClaim(value);
      const token = (answer && (answer.token || answer.accessToken)) || "";
      if (!token) throw new Error("Server did not return a token.");
      // Kept only for a server of another origin; on this origin the
      // session cookie the claim set carries the session.
      setToken(token);
      await api.session();
      removeGate();
      onPaired();
    } catch (err) {
      clearToken();
      status.textContent =
        err && err.status === 401
          ? "That code was rejected. Try again."
          : "Pairing failed: " + ((err && err.message) || String(err));
      pair.disabled = false;
    } finally {
      claiming = false;
    }
  }

  pair.onclick = claim;
  code.oninput = () => {
    const upper = code.value.toUpperCase();
    if (upper === code.value) return;
    const start = code.selectionStart;
    const end = code.selectionEnd;
    code.value = upper;
    // Upper-casing keeps the length, so the caret stays where it was.
    if (typeof code.setSelectionRange === "function" && start !== null && start !== undefined) {
      code.setSelectionRange(start, end);
    }
  };
  code.onkeydown = (ev) => {
    if (ev.key === "Enter") {
      ev.preventDefault();
      claim();
    }
  };

  showGate("pairing", [
    el("div", { class: "pair-logo", "aria-hidden": "true" }),
    el("h1", { class: "pair-title" }, "Pair with your server"),
    el(
      "p",
      { class: "pair-sub" },
      "This server is protected. Open its console on the host machine and type the pairing code shown there.",
    ),
    field("Pairing code", code),
    el("div", { class: "pair-actions" }, pair),
    status,
    el("p", { class: "pair-foot" }, "On the same machine as the server? It should let you in automatically — reload the page."),
  ]);
  setTimeout(() => code.focus(), 30);
}

function servedByWorker() {
  try {
    const sw = globalThis.navigator && globalThis.navigator.serviceWorker;
    return !!(sw && sw.controller);
  } catch {
    return false;
  }
}

function connectMessage(err) {
  if (err && err.status === 401) return "That bearer token was rejected.";
  if (err && err.status === 403) return "This token cannot access that server.";
  return "Could not connect to that Orvane server.";
}

// Resolves the access state and calls onReady exactly once when the shell
// may render; otherwise leaves a card on screen.
export async function ensureSession(onReady) {
  let entered = false;
  const enter = () => {
    if (entered) return;
    entered = true;
    onReady();
  };

  // Tokens for this origin belong in the session cookie, never in storage.
  forgetOwnOriginTokens();
  consumeServerConnectionParams();

  onUnauthorized(() => {
    if (claiming) return; // the pairing card shows the claim's own answer
    if (isRemoteServer()) {
      if (gateKind() !== "connect") renderConnect(reload, "Sign in again to reach this server.");
    } else if (gateKind() !== "pairing") {
      renderPairing(reload);
    }
  });

  if (!getServerBaseURL()) {
    try {
      await requireHealthy();
    } catch (err) {
      // A page our service worker served while the server cannot be
      // reached opens offline, from what the worker and the store kept.
      const unreachable = !!err && err.status === undefined && err.message !== NOT_ORVANE;
      if (unreachable && servedByWorker()) {
        enter();
        return;
      }
      renderConnect(enter);
      return;
    }
  }

  if (isRemoteServer()) {
    if (!getToken()) {
      renderConnect(enter);
      return;
    }
    try {
      await requireHealthy();
      await api.modes();
      enter();
    } catch (err) {
      renderConnect(enter, err && err.message === NOT_ORVANE ? NOT_ORVANE : connectMessage(err));
    }
    return;
  }

  try {
    const caller = await api.session();
    // Whose listening the home cache may show (learned later otherwise).
    noteActiveProfile(caller && caller.activeProfile);
    enter();
  } catch (err) {
    if (err && err.status === 401) {
      renderPairing(reload);
      return;
    }
    enter(); // only a definite 401 keeps the app closed
  }
}
