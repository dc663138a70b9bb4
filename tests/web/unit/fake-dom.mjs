// A small stand-in for the browser's document, enough for the client's DOM
// helpers: elements with attributes, classes, children, text, handler
// properties and simple selectors. Setting innerHTML throws, so a test
// notices any markup written into the page.

class Node {
  constructor(doc) {
    this.ownerDocument = doc;
    this.parentNode = null;
    this.childNodes = [];
  }
  get firstChild() {
    return this.childNodes[0] || null;
  }
  get parentElement() {
    return this.parentNode && this.parentNode.nodeType === 1 ? this.parentNode : null;
  }
  get isConnected() {
    let n = this;
    while (n) {
      if (n === this.ownerDocument.documentElement) return true;
      n = n.parentNode;
    }
    return false;
  }
  appendChild(child) {
    if (child.isFragment) {
      for (const c of [...child.childNodes]) this.appendChild(c);
      return child;
    }
    if (child.parentNode) child.parentNode.removeChild(child);
    child.parentNode = this;
    this.childNodes.push(child);
    return child;
  }
  insertBefore(child, ref) {
    if (!ref) return this.appendChild(child);
    if (child.parentNode) child.parentNode.removeChild(child);
    child.parentNode = this;
    this.childNodes.splice(this.childNodes.indexOf(ref), 0, child);
    return child;
  }
  removeChild(child) {
    const i = this.childNodes.indexOf(child);
    if (i >= 0) this.childNodes.splice(i, 1);
    child.parentNode = null;
    return child;
  }
  replaceChild(next, old) {
    const i = this.childNodes.indexOf(old);
    if (next.parentNode) next.parentNode.removeChild(next);
    this.childNodes[i] = next;
    next.parentNode = this;
    old.parentNode = null;
    return old;
  }
  replaceWith(next) {
    if (this.parentNode) this.parentNode.replaceChild(next, this);
  }
  remove() {
    if (this.parentNode) this.parentNode.removeChild(this);
  }
  get textContent() {
    return this.childNodes.map((c) => c.textContent).join("");
  }
  set textContent(value) {
    for (const c of this.childNodes) c.parentNode = null;
    this.childNodes = [];
    if (value !== "" && value !== null && value !== undefined) this.appendChild(this.ownerDocument.createTextNode(String(value)));
  }
}

class Text extends Node {
  constructor(doc, text) {
    super(doc);
    this.nodeType = 3;
    this.data = text;
  }
  get textContent() {
    return this.data;
  }
  set textContent(v) {
    this.data = String(v);
  }
}

class ClassList {
  constructor(el) {
    this.el = el;
  }
  list() {
    return String(this.el.getAttribute("class") || "").split(/\s+/).filter(Boolean);
  }
  contains(c) {
    return this.list().includes(c);
  }
  add(...cs) {
    const l = this.list();
    for (const c of cs) if (!l.includes(c)) l.push(c);
    this.el.setAttribute("class", l.join(" "));
  }
  remove(...cs) {
    this.el.setAttribute("class", this.list().filter((c) => !cs.includes(c)).join(" "));
  }
  toggle(c, force) {
    const on = force === undefined ? !this.contains(c) : !!force;
    if (on) this.add(c);
    else this.remove(c);
    return on;
  }
}

function matches(el, selector) {
  return selector.split(",").some((one) => {
    const parts = one.trim().split(/\s+/);
    const last = parts[parts.length - 1];
    if (!matchesSimple(el, last)) return false;
    let anc = el.parentNode;
    for (let i = parts.length - 2; i >= 0; i--) {
      while (anc && !(anc.nodeType === 1 && matchesSimple(anc, parts[i]))) anc = anc.parentNode;
      if (!anc) return false;
      anc = anc.parentNode;
    }
    return true;
  });
}

function matchesSimple(el, simple) {
  if (el.nodeType !== 1) return false;
  const re = /([#.]?)([\w-]+)|\[([\w-]+)(?:=['"]?([^'"\]]*)['"]?)?\]|:not\(\[disabled\]\)/g;
  let m;
  while ((m = re.exec(simple))) {
    if (m[0] === ":not([disabled])") {
      if (el.hasAttribute("disabled")) return false;
    } else if (m[3]) {
      if (!el.hasAttribute(m[3])) return false;
      if (m[4] !== undefined && el.getAttribute(m[3]) !== m[4]) return false;
    } else if (m[1] === "#") {
      if (el.getAttribute("id") !== m[2]) return false;
    } else if (m[1] === ".") {
      if (!el.classList.contains(m[2])) return false;
    } else if (el.tagName.toLowerCase() !== m[2].toLowerCase()) {
      return false;
    }
  }
  return true;
}

class Element extends Node {
  constructor(doc, tag) {
    super(doc);
    this.nodeType = 1;
    this.tagName = String(tag).toUpperCase();
    this.attributes = new Map();
    this.classList = new ClassList(this);
    const props = new Map();
    this.style = {
      setProperty: (k, v) => props.set(k, v),
      removeProperty: (k) => props.delete(k),
      getPropertyValue: (k) => props.get(k) || "",
    };
    this.scrollTop = 0;
  }
  get className() {
    return this.getAttribute("class") || "";
  }
  set className(v) {
    this.setAttribute("class", v);
  }
  get id() {
    return this.getAttribute("id") || "";
  }
  set innerHTML(_v) {
    throw new Error("innerHTML written");
  }
  setAttribute(k, v) {
    this.attributes.set(String(k).toLowerCase(), String(v));
  }
  getAttribute(k) {
    const v = this.attributes.get(String(k).toLowerCase());
    return v === undefined ? null : v;
  }
  hasAttribute(k) {
    return this.attributes.has(String(k).toLowerCase());
  }
  removeAttribute(k) {
    this.attributes.delete(String(k).toLowerCase());
  }
  get title() {
    return this.getAttribute("title") || "";
  }
  set title(v) {
    this.setAttribute("title", v);
  }
  get value() {
    return this._value ?? this.getAttribute("value") ?? "";
  }
  set value(v) {
    this._value = String(v);
  }
  get children() {
    return this.childNodes.filter((c) => c.nodeType === 1);
  }
  querySelectorAll(selector) {
    const out = [];
    const walk = (n) => {
      for (const c of n.childNodes) {
        if (c.nodeType === 1) {
          if (matches(c, selector)) out.push(c);
          walk(c);
        }
      }
    };
    walk(this);
    return out;
  }
  querySelector(selector) {
    return this.querySelectorAll(selector)[0] || null;
  }
  matches(selector) {
    return matches(this, selector);
  }
  closest(selector) {
    let n = this;
    while (n && n.nodeType === 1) {
      if (matches(n, selector)) return n;
      n = n.parentNode;
    }
    return null;
  }
  contains(other) {
    for (let n = other; n; n = n.parentNode) if (n === this) return true;
    return false;
  }
  getBoundingClientRect() {
    return { top: 0, left: 0, width: 100, height: 100, bottom: 100, right: 100 };
  }
  addEventListener(type, fn) {
    if (!this.listeners) this.listeners = new Map();
    if (!this.listeners.has(type)) this.listeners.set(type, []);
    this.listeners.get(type).push(fn);
  }
  removeEventListener(type, fn) {
    const list = this.listeners && this.listeners.get(type);
    if (list && list.includes(fn)) list.splice(list.indexOf(fn), 1);
  }
  // Calls this element's own listeners of the event's type.
  dispatchEvent(ev) {
    const list = (this.listeners && this.listeners.get(ev.type)) || [];
    for (const fn of [...list]) fn.call(this, ev);
    return true;
  }
  focus() {
    this.ownerDocument.activeElement = this;
  }
  blur() {
    if (this.ownerDocument.activeElement === this) this.ownerDocument.activeElement = this.ownerDocument.body;
  }
  // A click: the element's own handler, then its ancestors' unless stopped.
  click(target = this) {
    const ev = {
      target,
      stopped: false,
      stopPropagation() {
        this.stopped = true;
      },
      preventDefault() {},
    };
    for (let n = this; n && !ev.stopped; n = n.parentNode) {
      if (typeof n.onclick === "function") n.onclick(ev);
    }
    return ev;
  }
}

export class FakeDocument {
  constructor() {
    this.documentElement = new Element(this, "html");
    this.body = new Element(this, "body");
    this.documentElement.appendChild(this.body);
    this.activeElement = this.body;
  }
  addEventListener(type, fn) {
    Element.prototype.addEventListener.call(this, type, fn);
  }
  removeEventListener(type, fn) {
    Element.prototype.removeEventListener.call(this, type, fn);
  }
  dispatchEvent(ev) {
    return Element.prototype.dispatchEvent.call(this, ev);
  }
  createElement(tag) {
    return new Element(this, tag);
  }
  createTextNode(text) {
    return new Text(this, text);
  }
  createDocumentFragment() {
    const f = new Element(this, "#fragment");
    f.isFragment = true;
    return f;
  }
  getElementById(id) {
    return this.documentElement.querySelector("#" + id);
  }
  querySelector(s) {
    return this.documentElement.querySelector(s);
  }
  querySelectorAll(s) {
    return this.documentElement.querySelectorAll(s);
  }
}

// Installs a fresh fake document (and an in-memory local storage) as the
// globals the client reads.
export function installFakeDocument() {
  const doc = new FakeDocument();
  globalThis.document = doc;
  return doc;
}

export class MemoryStorage {
  constructor(entries = {}) {
    this.map = new Map(Object.entries(entries));
  }
  getItem(k) {
    return this.map.has(k) ? this.map.get(k) : null;
  }
  setItem(k, v) {
    this.map.set(k, String(v));
  }
  removeItem(k) {
    this.map.delete(k);
  }
}
