/*
 * edgescript_prelude.js: the Web-platform surface of every JavaScript
 * context (encoding, URL, Fetch, console, timers, crypto, cloning, env and
 * SQL), written over the native helper object and compiled into the library.
 *
 * One expression: a function of the native helpers that defines the globals
 * and returns the internals the call machinery uses. The native object never
 * becomes reachable from user code. Bodies are buffered (no streams), hosts
 * must be ASCII, timers fire only while a call waits for a promise.
 */
(function (native) {
"use strict";

const S = Symbol("state");
const G = globalThis;
function def(name, value) {
  Object.defineProperty(G, name, { value, writable: true, configurable: true, enumerable: false });
}
function hide(proto, names) {
  for (const n of names) {
    const d = Object.getOwnPropertyDescriptor(proto, n);
    if (d) { d.enumerable = false; Object.defineProperty(proto, n, d); }
  }
}
const now = () => (G.performance && typeof G.performance.now === "function") ? G.performance.now() : Date.now();

/* ---------------------------------------------------------------- bytes */

function isByteSource(v) { return v instanceof ArrayBuffer || ArrayBuffer.isView(v); }
function viewBytes(v) {
  if (v instanceof Uint8Array) return v;
  if (v instanceof ArrayBuffer) return new Uint8Array(v);
  return new Uint8Array(v.buffer, v.byteOffset, v.byteLength);
}
function copyBytes(v) { return new Uint8Array(viewBytes(v)); }
const utf8 = (s) => native.utf8Encode(String(s));
const utf8d = (b, fatal, bom) => native.utf8Decode(b, !!fatal, !!bom);
const wellFormed = (s) => (typeof s.toWellFormed === "function") ? s.toWellFormed() : s;

/* ---------------------------------------------------------------- encoding */

class TextEncoder {
  get encoding() { return "utf-8"; }
  encode(input = "") { return utf8(input); }
  encodeInto(src, dest) {
    const s = String(src);
    const b = utf8(s);
    let n = Math.min(b.length, dest.length);
    while (n > 0 && n < b.length && (b[n] & 0xC0) === 0x80) n--;
    dest.set(b.subarray(0, n));
    return { read: utf8d(b.subarray(0, n), false, true).length, written: n };
  }
}

class TextDecoder {
  constructor(label = "utf-8", options = {}) {
    const l = String(label).trim().toLowerCase();
    if (l !== "utf-8" && l !== "utf8" && l !== "unicode-1-1-utf-8")
      throw new RangeError(`TextDecoder: unsupported encoding "${label}" (only utf-8)`);
    options = options || {};
    this[S] = { fatal: !!options.fatal, ignoreBOM: !!options.ignoreBOM };
  }
  get encoding() { return "utf-8"; }
  get fatal() { return this[S].fatal; }
  get ignoreBOM() { return this[S].ignoreBOM; }
  decode(input) {
    if (input === undefined || input === null) return "";
    if (!isByteSource(input)) throw new TypeError("TextDecoder.decode: argument must be a BufferSource");
    return utf8d(viewBytes(input), this[S].fatal, this[S].ignoreBOM);
  }
}

/* ---------------------------------------------------------------- percent-encoding */

const HEX = "0123456789ABCDEF";
function makeSet(extra) {
  const t = new Array(128).fill(false);
  for (let c = 0; c < 0x20; c++) t[c] = true;
  t[0x7F] = true;
  for (const ch of extra) t[ch.charCodeAt(0)] = true;
  return t;
}
const C0_SET = makeSet("");
const FRAGMENT_SET = makeSet(" \"<>`");
const QUERY_SET = makeSet(" \"#<>");
const SPECIAL_QUERY_SET = makeSet(" \"#<>'");
const PATH_SET = makeSet(" \"#<>?`{}^");
const USERINFO_SET = makeSet(" \"#<>?`{}/:;=@[\\]^|");
function pctEncode(s, set) {
  let plain = true;
  for (let i = 0; i < s.length; i++) {
    const c = s.charCodeAt(i);
    if (c >= 128 || set[c]) { plain = false; break; }
  }
  if (plain) return s;
  let out = "";
  for (const ch of wellFormed(s)) {
    const c = ch.codePointAt(0);
    if (c < 128 && !set[c]) { out += ch; continue; }
    const b = utf8(ch);
    for (let i = 0; i < b.length; i++) out += "%" + HEX[b[i] >> 4] + HEX[b[i] & 15];
  }
  return out;
}
function isHex(c) { return /^[0-9A-Fa-f]$/.test(c); }
function pctDecodeBytes(s) {
  const b = utf8(s);
  const out = [];
  for (let i = 0; i < b.length; i++) {
    if (b[i] === 0x25 && i + 2 < b.length + 0 && i + 2 <= b.length - 1 &&
        isHex(String.fromCharCode(b[i + 1])) && isHex(String.fromCharCode(b[i + 2]))) {
      out.push(parseInt(String.fromCharCode(b[i + 1], b[i + 2]), 16));
      i += 2;
    } else out.push(b[i]);
  }
  return new Uint8Array(out);
}

/* form data (application/x-www-form-urlencoded) */
function formEncode(s) {
  const b = utf8(wellFormed(String(s)));
  let out = "";
  for (let i = 0; i < b.length; i++) {
    const c = b[i];
    if (c === 0x20) out += "+";
    else if ((c >= 0x30 && c <= 0x39) || (c >= 0x41 && c <= 0x5A) || (c >= 0x61 && c <= 0x7A) ||
             c === 0x2A || c === 0x2D || c === 0x2E || c === 0x5F) out += String.fromCharCode(c);
    else out += "%" + HEX[c >> 4] + HEX[c & 15];
  }
  return out;
}
function formSerialize(list) {
  return list.map(([n, v]) => formEncode(n) + "=" + formEncode(v)).join("&");
}
function formParse(s) {
  const list = [];
  for (const part of String(s).split("&")) {
    if (part === "") continue;
    const i = part.indexOf("=");
    const n = i < 0 ? part : part.slice(0, i);
    const v = i < 0 ? "" : part.slice(i + 1);
    list.push([utf8d(pctDecodeBytes(n.replace(/\+/g, " "))), utf8d(pctDecodeBytes(v.replace(/\+/g, " ")))]);
  }
  return list;
}

/* ---------------------------------------------------------------- URL */

const SPECIAL = { "ftp:": "21", "file:": "", "http:": "80", "https:": "443", "ws:": "80", "wss:": "443" };
const isSpecial = (scheme) => Object.prototype.hasOwnProperty.call(SPECIAL, scheme);
function urlError(m) { return new TypeError(m); }

function parseIPv4Part(p) {
  if (p === "") return NaN;
  let radix = 10;
  if (p.length >= 2 && (p.startsWith("0x") || p.startsWith("0X"))) { p = p.slice(2); radix = 16; if (p === "") return 0; }
  else if (p.length >= 2 && p[0] === "0") { p = p.slice(1); radix = 8; }
  const re = radix === 16 ? /^[0-9a-fA-F]+$/ : radix === 8 ? /^[0-7]+$/ : /^[0-9]+$/;
  if (!re.test(p)) return NaN;
  return parseInt(p, radix);
}
function endsInNumber(host) {
  const parts = host.split(".");
  if (parts[parts.length - 1] === "") { if (parts.length === 1) return false; parts.pop(); }
  const last = parts[parts.length - 1];
  if (/^[0-9]+$/.test(last)) return true;
  return /^0[xX][0-9a-fA-F]*$/.test(last);
}
function parseIPv4(host) {
  const parts = host.split(".");
  if (parts[parts.length - 1] === "" && parts.length > 1) parts.pop();
  if (parts.length > 4) throw urlError("Invalid URL: bad IPv4 address");
  const nums = parts.map(parseIPv4Part);
  if (nums.some((n) => Number.isNaN(n))) throw urlError("Invalid URL: bad IPv4 address");
  for (let i = 0; i < nums.length - 1; i++) if (nums[i] > 255) throw urlError("Invalid URL: bad IPv4 address");
  if (nums[nums.length - 1] >= 256 ** (5 - nums.length)) throw urlError("Invalid URL: bad IPv4 address");
  let ipv4 = nums[nums.length - 1];
  for (let i = 0; i < nums.length - 1; i++) ipv4 += nums[i] * 256 ** (3 - i);
  const out = [];
  for (let i = 0; i < 4; i++) { out.unshift(String(ipv4 % 256)); ipv4 = Math.floor(ipv4 / 256); }
  return out.join(".");
}
function parseHost(input, special) {
  if (input.startsWith("[")) {
    if (!input.endsWith("]")) throw urlError("Invalid URL: bad IPv6 address");
    const inner = input.slice(1, -1);
    if (inner === "" || !/^[0-9A-Fa-f:.]+$/.test(inner)) throw urlError("Invalid URL: bad IPv6 address");
    return "[" + inner.toLowerCase() + "]";
  }
  if (!special) {
    if (/[\u0000\t\n\r #/:<>?@[\\\]^|]/.test(input)) throw urlError("Invalid URL: forbidden host code point");
    return pctEncode(input, C0_SET);
  }
  const host = utf8d(pctDecodeBytes(input)).toLowerCase();
  for (let i = 0; i < host.length; i++) {
    const c = host.charCodeAt(i);
    if (c < 0x21 || c > 0x7E)
      throw urlError("Invalid URL: non-ASCII host names are not supported (use the punycode form)");
  }
  if (/[#%/:<>?@[\\\]^|]/.test(host)) throw urlError("Invalid URL: forbidden host code point");
  if (host === "") throw urlError("Invalid URL: empty host");
  if (endsInNumber(host)) return parseIPv4(host);
  return host;
}
function isSingleDot(s) { s = s.toLowerCase(); return s === "." || s === "%2e"; }
function isDoubleDot(s) { s = s.toLowerCase(); return s === ".." || s === ".%2e" || s === "%2e." || s === "%2e%2e"; }
function parsePath(rec, input, special, basePath) {
  const segs = special ? input.split(/[\\/]/) : input.split("/");
  const path = basePath ? basePath.slice() : [];
  for (let i = 0; i < segs.length; i++) {
    const seg = segs[i];
    const last = i === segs.length - 1;
    if (isDoubleDot(seg)) {
      if (path.length) path.pop();
      if (last) path.push("");
    } else if (isSingleDot(seg)) {
      if (last) path.push("");
    } else {
      path.push(pctEncode(seg, PATH_SET));
    }
  }
  rec.path = path;
}
function parsePort(p, scheme) {
  if (p === "") return "";
  if (!/^[0-9]+$/.test(p)) throw urlError("Invalid URL: bad port");
  const n = parseInt(p, 10);
  if (n > 65535) throw urlError("Invalid URL: bad port");
  const s = String(n);
  return SPECIAL[scheme] === s ? "" : s;
}
function parseAuthority(rec, auth, special) {
  const at = auth.lastIndexOf("@");
  if (at >= 0) {
    const ui = auth.slice(0, at);
    auth = auth.slice(at + 1);
    const c = ui.indexOf(":");
    rec.username = pctEncode(c < 0 ? ui : ui.slice(0, c), USERINFO_SET);
    rec.password = c < 0 ? "" : pctEncode(ui.slice(c + 1), USERINFO_SET);
  }
  let hostPart = auth, port = "";
  const rb = auth.lastIndexOf("]");
  const colon = auth.lastIndexOf(":");
  if (colon >= 0 && colon > rb) { hostPart = auth.slice(0, colon); port = auth.slice(colon + 1); }
  if (hostPart === "") {
    if (special && rec.scheme !== "file:") throw urlError("Invalid URL: missing host");
    if (at >= 0 || port !== "") throw urlError("Invalid URL: missing host");
    rec.host = "";
  } else rec.host = parseHost(hostPart, special);
  rec.port = parsePort(port, rec.scheme);
  if (rec.scheme === "file:" && rec.host === "localhost") rec.host = "";
}
function splitAuthority(rest, special) {
  const re = special ? /[/\\?]/ : /[/?]/;
  const m = re.exec(rest);
  const end = m ? m.index : rest.length;
  return [rest.slice(0, end), rest.slice(end)];
}
function splitQuery(rest) {
  const q = rest.indexOf("?");
  return q < 0 ? [rest, null] : [rest.slice(0, q), rest.slice(q + 1)];
}
function emptyRecord(scheme) {
  return { scheme, username: "", password: "", host: null, port: "", path: [], opaque: null, query: null, fragment: null };
}
function encodeQuery(q, scheme) { return q === null ? null : pctEncode(q, isSpecial(scheme) ? SPECIAL_QUERY_SET : QUERY_SET); }

/*
 * Strips the characters strip() accepts from both ends. A trailing-run regex
 * is retried from every position of an inner run, which makes it quadratic
 * in the run's length: a URL or header value sent by a peer could spend the
 * whole time limit there.
 */
function trimBy(s, strip) {
  let a = 0, b = s.length;
  while (a < b && strip(s.charCodeAt(a))) a++;
  while (b > a && strip(s.charCodeAt(b - 1))) b--;
  return s.slice(a, b);
}
const isC0OrSpace = (c) => c <= 0x20;
const isHttpSpace = (c) => c === 0x20 || c === 0x09 || c === 0x0A || c === 0x0D;

function basicParse(input, base) {
  const raw = input;
  input = trimBy(String(input), isC0OrSpace).replace(/[\t\n\r]/g, "");
  let fragment = null;
  const h = input.indexOf("#");
  if (h >= 0) { fragment = input.slice(h + 1); input = input.slice(0, h); }
  const m = /^([A-Za-z][A-Za-z0-9+.\-]*):/.exec(input);
  let rec;
  if (m) {
    const scheme = m[1].toLowerCase() + ":";
    let rest = input.slice(m[0].length);
    const special = isSpecial(scheme);
    rec = emptyRecord(scheme);
    if (scheme === "file:") {
      if (/^[/\\]{2}/.test(rest)) {
        rest = rest.slice(2);
        const [auth, after] = splitAuthority(rest, true);
        parseAuthority(rec, auth, true);
        const [p, q] = splitQuery(after);
        parsePath(rec, p.replace(/^[/\\]/, ""), true, null);
        rec.query = encodeQuery(q, scheme);
      } else if (base && base.scheme === "file:" && !/^[/\\]/.test(rest)) {
        rec.host = base.host;
        const [p, q] = splitQuery(rest);
        if (p === "") { rec.path = base.path.slice(); rec.query = q === null ? base.query : encodeQuery(q, scheme); }
        else { parsePath(rec, p, true, base.path.slice(0, -1)); rec.query = encodeQuery(q, scheme); }
      } else {
        rec.host = "";
        const [p, q] = splitQuery(rest);
        parsePath(rec, p.replace(/^[/\\]/, ""), true, null);
        rec.query = encodeQuery(q, scheme);
      }
    } else if (special) {
      if (base && base.scheme === scheme && !/^[/\\]/.test(rest)) {
        rec = relativeParse(rest, base);
      } else {
        rest = rest.replace(/^[/\\]+/, "");
        const [auth, after] = splitAuthority(rest, true);
        parseAuthority(rec, auth, true);
        const [p, q] = splitQuery(after);
        parsePath(rec, p.replace(/^[/\\]/, ""), true, null);
        rec.query = encodeQuery(q, scheme);
      }
    } else if (rest.startsWith("//")) {
      const [auth, after] = splitAuthority(rest.slice(2), false);
      parseAuthority(rec, auth, false);
      const [p, q] = splitQuery(after);
      if (p !== "") parsePath(rec, p.slice(1), false, null);
      rec.query = encodeQuery(q, scheme);
    } else if (rest.startsWith("/")) {
      const [p, q] = splitQuery(rest);
      parsePath(rec, p.slice(1), false, null);
      rec.query = encodeQuery(q, scheme);
    } else {
      const [p, q] = splitQuery(rest);
      rec.opaque = pctEncode(p, C0_SET);
      rec.query = encodeQuery(q, scheme);
    }
  } else {
    if (!base) throw urlError("Invalid URL: " + JSON.stringify(raw));
    if (base.opaque !== null) {
      if (input !== "") throw urlError("Invalid URL: " + JSON.stringify(raw));
      rec = Object.assign({}, base, { path: base.path.slice(), fragment: null });
    } else if (base.scheme === "file:") {
      rec = basicParseRecord("file:" + input, base);
      rec.fragment = null;
    } else rec = relativeParse(input, base);
  }
  rec.fragment = fragment === null ? null : pctEncode(fragment, FRAGMENT_SET);
  return rec;
}
function basicParseRecord(s, base) { return basicParse(s, base); }
function relativeParse(input, base) {
  const special = isSpecial(base.scheme);
  const rec = emptyRecord(base.scheme);
  const slash = special ? /^[/\\]/ : /^\//;
  const dslash = special ? /^[/\\]{2}/ : /^\/\//;
  if (dslash.test(input)) {
    const [auth, after] = splitAuthority(input.slice(2), special);
    parseAuthority(rec, auth, special);
    const [p, q] = splitQuery(after);
    if (p !== "" || special) parsePath(rec, p.replace(slash, ""), special, null);
    rec.query = encodeQuery(q, rec.scheme);
    return rec;
  }
  rec.username = base.username; rec.password = base.password; rec.host = base.host; rec.port = base.port;
  const [p, q] = splitQuery(input);
  if (slash.test(p)) {
    parsePath(rec, p.slice(1), special, null);
    rec.query = encodeQuery(q, rec.scheme);
  } else if (p === "") {
    rec.path = base.path.slice();
    rec.query = q === null ? base.query : encodeQuery(q, rec.scheme);
  } else {
    parsePath(rec, p, special, base.path.slice(0, -1));
    rec.query = encodeQuery(q, rec.scheme);
  }
  return rec;
}
function pathString(rec) {
  if (rec.opaque !== null) return rec.opaque;
  if (rec.path.length === 0) return "";
  return "/" + rec.path.join("/");
}
function serialize(rec, noFragment) {
  let out = rec.scheme;
  if (rec.host !== null) {
    out += "//";
    if (rec.username !== "" || rec.password !== "") {
      out += rec.username;
      if (rec.password !== "") out += ":" + rec.password;
      out += "@";
    }
    out += rec.host;
    if (rec.port !== "") out += ":" + rec.port;
  } else if (rec.opaque === null && rec.path.length > 1 && rec.path[0] === "") out += "/.";
  out += pathString(rec);
  if (rec.query !== null) out += "?" + rec.query;
  if (!noFragment && rec.fragment !== null) out += "#" + rec.fragment;
  return out;
}

class URLSearchParams {
  constructor(init = "") {
    const st = { list: [], url: null };
    this[S] = st;
    if (init instanceof URLSearchParams) st.list = init[S].list.map((p) => p.slice());
    else if (init !== null && typeof init === "object" && typeof init[Symbol.iterator] === "function") {
      for (const pair of init) {
        const a = Array.from(pair);
        if (a.length !== 2) throw new TypeError("URLSearchParams: each pair must have exactly two items");
        st.list.push([wellFormed(String(a[0])), wellFormed(String(a[1]))]);
      }
    } else if (init !== null && typeof init === "object") {
      for (const k of Object.keys(init)) st.list.push([wellFormed(k), wellFormed(String(init[k]))]);
    } else {
      let s = String(init);
      if (s.startsWith("?")) s = s.slice(1);
      st.list = formParse(s);
    }
  }
  get size() { return this[S].list.length; }
  append(n, v) { this[S].list.push([wellFormed(String(n)), wellFormed(String(v))]); update(this); }
  delete(n, v) {
    n = String(n);
    this[S].list = this[S].list.filter((p) => !(p[0] === n && (v === undefined || p[1] === String(v))));
    update(this);
  }
  get(n) { n = String(n); const p = this[S].list.find((x) => x[0] === n); return p ? p[1] : null; }
  getAll(n) { n = String(n); return this[S].list.filter((x) => x[0] === n).map((x) => x[1]); }
  has(n, v) { n = String(n); return this[S].list.some((p) => p[0] === n && (v === undefined || p[1] === String(v))); }
  set(n, v) {
    n = wellFormed(String(n)); v = wellFormed(String(v));
    const l = this[S].list;
    const i = l.findIndex((p) => p[0] === n);
    if (i < 0) l.push([n, v]);
    else { l[i][1] = v; this[S].list = l.filter((p, j) => j <= i || p[0] !== n); }
    update(this);
  }
  sort() {
    const l = this[S].list.map((p, i) => [p, i]);
    l.sort((a, b) => (a[0][0] < b[0][0] ? -1 : a[0][0] > b[0][0] ? 1 : a[1] - b[1]));
    this[S].list = l.map((x) => x[0]);
    update(this);
  }
  forEach(cb, thisArg) { for (const [n, v] of this[S].list.slice()) cb.call(thisArg, v, n, this); }
  *entries() { for (const p of this[S].list) yield [p[0], p[1]]; }
  *keys() { for (const p of this[S].list) yield p[0]; }
  *values() { for (const p of this[S].list) yield p[1]; }
  [Symbol.iterator]() { return this.entries(); }
  toString() { return formSerialize(this[S].list); }
  get [Symbol.toStringTag]() { return "URLSearchParams"; }
}
function update(sp) {
  const u = sp[S].url;
  if (!u) return;
  const s = sp.toString();
  u[S].rec.query = s === "" ? null : s;
}

class URL {
  constructor(url, base) {
    let b = null;
    if (base !== undefined) b = base instanceof URL ? base[S].rec : basicParse(String(base), null);
    const input = url instanceof URL ? url.href : String(url);
    this[S] = { rec: basicParse(input, b), params: null };
  }
  static canParse(url, base) { try { new URL(url, base); return true; } catch (e) { return false; } }
  static parse(url, base) { try { return new URL(url, base); } catch (e) { return null; } }
  get href() { return serialize(this[S].rec); }
  set href(v) {
    this[S].rec = basicParse(String(v), null);
    if (this[S].params) this[S].params[S].list = formParse(this[S].rec.query || "");
  }
  get origin() {
    const r = this[S].rec;
    if (r.scheme === "blob:") {
      try { const u = new URL(pathString(r)); return (u.protocol === "http:" || u.protocol === "https:") ? u.origin : "null"; }
      catch (e) { return "null"; }
    }
    if (!isSpecial(r.scheme) || r.scheme === "file:") return "null";
    return r.scheme + "//" + r.host + (r.port !== "" ? ":" + r.port : "");
  }
  get protocol() { return this[S].rec.scheme; }
  set protocol(v) {
    const r = this[S].rec;
    const m = /^([A-Za-z][A-Za-z0-9+.\-]*)/.exec(String(v));
    if (!m) return;
    const scheme = m[1].toLowerCase() + ":";
    if (isSpecial(scheme) !== isSpecial(r.scheme)) return;
    if (scheme === "file:" && (r.username !== "" || r.password !== "" || r.port !== "")) return;
    if (r.scheme === "file:" && r.host === "") return;
    r.scheme = scheme;
    /* the port is dropped when it is the new scheme's default */
    if (r.port !== "" && SPECIAL[scheme] === r.port) r.port = "";
  }
  get username() { return this[S].rec.username; }
  set username(v) {
    const r = this[S].rec;
    if (r.host === null || r.host === "" || r.scheme === "file:") return;
    r.username = pctEncode(String(v), USERINFO_SET);
  }
  get password() { return this[S].rec.password; }
  set password(v) {
    const r = this[S].rec;
    if (r.host === null || r.host === "" || r.scheme === "file:") return;
    r.password = pctEncode(String(v), USERINFO_SET);
  }
  get host() {
    const r = this[S].rec;
    if (r.host === null) return "";
    return r.host + (r.port !== "" ? ":" + r.port : "");
  }
  set host(v) {
    const r = this[S].rec;
    if (r.opaque !== null) return;
    try {
      const t = emptyRecord(r.scheme);
      const [auth] = splitAuthority(String(v), isSpecial(r.scheme));
      parseAuthority(t, auth.replace(/^.*@/, ""), isSpecial(r.scheme));
      if (t.host === "" && isSpecial(r.scheme) && r.scheme !== "file:") return;
      r.host = t.host;
      if (/:[0-9]*$/.test(auth) && !/\]$/.test(auth)) r.port = t.port;
    } catch (e) { /* ignored */ }
  }
  get hostname() { const h = this[S].rec.host; return h === null ? "" : h; }
  set hostname(v) {
    const r = this[S].rec;
    if (r.opaque !== null) return;
    try {
      const s = String(v);
      const [auth] = splitAuthority(s, isSpecial(r.scheme));
      if (auth.includes(":") && !auth.startsWith("[")) return;
      const special = isSpecial(r.scheme);
      if (auth === "") { if (special && r.scheme !== "file:") return; r.host = ""; return; }
      r.host = parseHost(auth, special);
    } catch (e) { /* ignored */ }
  }
  get port() { return this[S].rec.port; }
  set port(v) {
    const r = this[S].rec;
    if (r.host === null || r.host === "" || r.scheme === "file:") return;
    const m = /^[0-9]*/.exec(String(v).replace(/[\t\n\r]/g, ""))[0];
    if (m === "") { r.port = ""; return; }
    const n = parseInt(m, 10);
    if (n > 65535) return;
    r.port = SPECIAL[r.scheme] === String(n) ? "" : String(n);
  }
  get pathname() { return pathString(this[S].rec); }
  set pathname(v) {
    const r = this[S].rec;
    if (r.opaque !== null) return;
    let s = String(v);
    const special = isSpecial(r.scheme);
    if (special ? /^[/\\]/.test(s) : s.startsWith("/")) s = s.slice(1);
    parsePath(r, s, special, null);
  }
  get search() { const q = this[S].rec.query; return q === null || q === "" ? "" : "?" + q; }
  set search(v) {
    const r = this[S].rec;
    let s = String(v);
    if (s.startsWith("?")) s = s.slice(1);
    r.query = s === "" ? null : encodeQuery(s, r.scheme);
    if (this[S].params) this[S].params[S].list = formParse(s);
  }
  get searchParams() {
    if (!this[S].params) {
      const p = new URLSearchParams(this[S].rec.query || "");
      p[S].url = this;
      this[S].params = p;
    }
    return this[S].params;
  }
  get hash() { const f = this[S].rec.fragment; return f === null || f === "" ? "" : "#" + f; }
  set hash(v) {
    let s = String(v);
    if (s.startsWith("#")) s = s.slice(1);
    this[S].rec.fragment = s === "" ? null : pctEncode(s, FRAGMENT_SET);
  }
  toString() { return this.href; }
  toJSON() { return this.href; }
  get [Symbol.toStringTag]() { return "URL"; }
}

/* ---------------------------------------------------------------- Headers */

const TOKEN = /^[!#$%&'*+\-.^_`|~0-9A-Za-z]+$/;
function checkName(n) {
  n = String(n);
  if (!TOKEN.test(n)) throw new TypeError(`Invalid header name: ${JSON.stringify(n)}`);
  return n.toLowerCase();
}
function checkValue(v) {
  v = trimBy(String(v), isHttpSpace);
  if (/[\u0000\r\n]/.test(v)) throw new TypeError("Invalid header value");
  return v;
}
class Headers {
  constructor(init) {
    this[S] = { list: [], guard: "none" };
    if (init === undefined || init === null) return;
    if (init instanceof Headers) { this[S].list = init[S].list.map((p) => p.slice()); return; }
    if (typeof init === "object" && typeof init[Symbol.iterator] === "function") {
      for (const pair of init) {
        const a = Array.from(pair);
        if (a.length !== 2) throw new TypeError("Headers: each header must be a [name, value] pair");
        this.append(a[0], a[1]);
      }
      return;
    }
    if (typeof init === "object") { for (const k of Object.keys(init)) this.append(k, init[k]); return; }
    throw new TypeError("Headers: invalid init");
  }
  append(n, v) {
    if (this[S].guard === "immutable") throw new TypeError("Headers are immutable");
    this[S].list.push([checkName(n), checkValue(v)]);
  }
  delete(n) {
    if (this[S].guard === "immutable") throw new TypeError("Headers are immutable");
    n = checkName(n);
    this[S].list = this[S].list.filter((p) => p[0] !== n);
  }
  set(n, v) {
    if (this[S].guard === "immutable") throw new TypeError("Headers are immutable");
    n = checkName(n); v = checkValue(v);
    const l = this[S].list;
    const i = l.findIndex((p) => p[0] === n);
    if (i < 0) l.push([n, v]);
    else { l[i][1] = v; this[S].list = l.filter((p, j) => j <= i || p[0] !== n); }
  }
  get(n) {
    n = checkName(n);
    const vals = this[S].list.filter((p) => p[0] === n).map((p) => p[1]);
    return vals.length ? vals.join(", ") : null;
  }
  getSetCookie() { return this[S].list.filter((p) => p[0] === "set-cookie").map((p) => p[1]); }
  has(n) { n = checkName(n); return this[S].list.some((p) => p[0] === n); }
  *entries() {
    /*
     * Values grouped in one pass: looking each name up in the whole list made
     * iterating a request with thousands of distinct header names quadratic.
     * A list changed during the iteration is read afresh, as before.
     */
    const list = this[S].list;
    const len = list.length;
    const byName = new Map();
    for (const [n, v] of list) {
      const vals = byName.get(n);
      if (vals) vals.push(v); else byName.set(n, [v]);
    }
    const names = [...byName.keys()].sort();
    for (const n of names) {
      const same = this[S].list === list && list.length === len;
      if (n === "set-cookie") { for (const v of same ? byName.get(n) : this.getSetCookie()) yield [n, v]; }
      else yield [n, same ? byName.get(n).join(", ") : this.get(n)];
    }
  }
  *keys() { for (const [n] of this.entries()) yield n; }
  *values() { for (const [, v] of this.entries()) yield v; }
  forEach(cb, thisArg) { for (const [n, v] of this.entries()) cb.call(thisArg, v, n, this); }
  [Symbol.iterator]() { return this.entries(); }
  get [Symbol.toStringTag]() { return "Headers"; }
}

/* ---------------------------------------------------------------- Blob, File, FormData */

function stripBOM(b) { return (b.length >= 3 && b[0] === 0xEF && b[1] === 0xBB && b[2] === 0xBF) ? b.subarray(3) : b; }
class Blob {
  constructor(parts = [], options = {}) {
    const chunks = [];
    for (const p of parts) {
      if (p instanceof Blob) chunks.push(p[S].bytes);
      else if (isByteSource(p)) chunks.push(viewBytes(p));
      else chunks.push(utf8(p));
    }
    let n = 0;
    for (const c of chunks) n += c.length;
    const bytes = new Uint8Array(n);
    let o = 0;
    for (const c of chunks) { bytes.set(c, o); o += c.length; }
    options = options || {};
    this[S] = { bytes, type: options.type === undefined ? "" : String(options.type).toLowerCase() };
  }
  get size() { return this[S].bytes.length; }
  get type() { return this[S].type; }
  slice(start = 0, end = this.size, type = "") {
    const b = new Blob([this[S].bytes.slice(start, end)]);
    b[S].type = String(type).toLowerCase();
    return b;
  }
  text() { return Promise.resolve(utf8d(stripBOM(this[S].bytes), false, true)); }
  arrayBuffer() { return Promise.resolve(this[S].bytes.slice().buffer); }
  bytes() { return Promise.resolve(this[S].bytes.slice()); }
  get [Symbol.toStringTag]() { return "Blob"; }
}
class File extends Blob {
  constructor(parts, name, options = {}) {
    super(parts, options);
    options = options || {};
    this[S].name = String(name);
    this[S].lastModified = options.lastModified !== undefined ? Number(options.lastModified) : Date.now();
  }
  get name() { return this[S].name; }
  get lastModified() { return this[S].lastModified; }
  get [Symbol.toStringTag]() { return "File"; }
}
class FormData {
  constructor() { this[S] = { list: [] }; }
  append(n, v) { this[S].list.push([String(n), v instanceof Blob ? v : String(v)]); }
  set(n, v) { this.delete(n); this.append(n, v); }
  delete(n) { n = String(n); this[S].list = this[S].list.filter((p) => p[0] !== n); }
  get(n) { n = String(n); const p = this[S].list.find((x) => x[0] === n); return p ? p[1] : null; }
  getAll(n) { n = String(n); return this[S].list.filter((x) => x[0] === n).map((x) => x[1]); }
  has(n) { n = String(n); return this[S].list.some((x) => x[0] === n); }
  *entries() { for (const p of this[S].list) yield [p[0], p[1]]; }
  *keys() { for (const p of this[S].list) yield p[0]; }
  *values() { for (const p of this[S].list) yield p[1]; }
  forEach(cb, thisArg) { for (const [n, v] of this[S].list.slice()) cb.call(thisArg, v, n, this); }
  [Symbol.iterator]() { return this.entries(); }
  get [Symbol.toStringTag]() { return "FormData"; }
}

/* ---------------------------------------------------------------- AbortController */

class AbortSignal {
  constructor() { this[S] = { aborted: false, reason: undefined, listeners: [] }; this.onabort = null; }
  get aborted() { return this[S].aborted; }
  get reason() { return this[S].reason; }
  addEventListener(type, fn) { if (type === "abort" && typeof fn === "function") this[S].listeners.push(fn); }
  removeEventListener(type, fn) { this[S].listeners = this[S].listeners.filter((f) => f !== fn); }
  throwIfAborted() { if (this[S].aborted) throw this[S].reason; }
  static abort(reason) { const s = new AbortSignal(); abortSignal(s, reason); return s; }
  static timeout(ms) {
    const s = new AbortSignal();
    G.setTimeout(() => abortSignal(s, new DOMException("The operation timed out.", "TimeoutError")), ms);
    return s;
  }
  get [Symbol.toStringTag]() { return "AbortSignal"; }
}
function abortSignal(s, reason) {
  const st = s[S];
  if (st.aborted) return;
  st.aborted = true;
  st.reason = reason === undefined ? new DOMException("This operation was aborted", "AbortError") : reason;
  const ev = { type: "abort", target: s };
  if (typeof s.onabort === "function") s.onabort(ev);
  for (const f of st.listeners.slice()) f.call(s, ev);
}
class AbortController {
  constructor() { this[S] = { signal: new AbortSignal() }; }
  get signal() { return this[S].signal; }
  abort(reason) { abortSignal(this[S].signal, reason); }
}

/* ---------------------------------------------------------------- bodies */

const NULL_BODY = new Set([101, 103, 204, 205, 304]);
function extractBody(body) {
  if (body === null || body === undefined) return [null, null];
  if (typeof body === "string") return [utf8(body), "text/plain;charset=UTF-8"];
  if (body instanceof URLSearchParams) return [utf8(body.toString()), "application/x-www-form-urlencoded;charset=UTF-8"];
  if (body instanceof Blob) return [body[S].bytes.slice(), body.type !== "" ? body.type : null];
  if (isByteSource(body)) return [copyBytes(body), null];
  if (body instanceof FormData)
    return [utf8(formSerialize(body[S].list.map(([n, v]) => [n, String(v)]))), "application/x-www-form-urlencoded;charset=UTF-8"];
  if (typeof body === "object" && typeof body.getReader === "function")
    throw new TypeError("ReadableStream bodies are not supported; pass a string or bytes");
  return [utf8(String(body)), "text/plain;charset=UTF-8"];
}
function consume(obj) {
  const st = obj[S];
  if (st.used) return Promise.reject(new TypeError("Body has already been used"));
  st.used = true;
  return Promise.resolve(st.bytes === null ? new Uint8Array(0) : st.bytes);
}
const BodyMixin = {
  get bodyUsed() { return this[S].used; },
  get body() {
    const self = this;
    if (self[S].bytes === null) return null;
    let done = false;
    return {
      locked: false,
      getReader() {
        return {
          read() {
            if (done) return Promise.resolve({ value: undefined, done: true });
            done = true;
            return consume(self).then((b) => ({ value: b, done: false }));
          },
          releaseLock() {},
          cancel() { done = true; return Promise.resolve(); },
        };
      },
      async *[Symbol.asyncIterator]() { if (!done) { done = true; yield await consume(self); } },
    };
  },
  arrayBuffer() {
    return consume(this).then((b) => (b.byteOffset === 0 && b.byteLength === b.buffer.byteLength) ? b.buffer : b.slice().buffer);
  },
  bytes() { return consume(this).then((b) => b.slice()); },
  text() { return consume(this).then((b) => utf8d(stripBOM(b), false, true)); },
  json() { return this.text().then((t) => JSON.parse(t)); },
  blob() {
    const type = this[S].headers.get("content-type") || "";
    return consume(this).then((b) => new Blob([b], { type }));
  },
  formData() {
    const type = (this[S].headers.get("content-type") || "").toLowerCase();
    if (!type.startsWith("application/x-www-form-urlencoded"))
      return Promise.reject(new TypeError("formData(): only application/x-www-form-urlencoded bodies are supported"));
    return this.text().then((t) => { const f = new FormData(); for (const [n, v] of formParse(t)) f.append(n, v); return f; });
  },
};
function mixBody(proto) {
  for (const k of Object.getOwnPropertyNames(BodyMixin)) {
    const d = Object.getOwnPropertyDescriptor(BodyMixin, k);
    d.enumerable = false;
    Object.defineProperty(proto, k, d);
  }
}

/* ---------------------------------------------------------------- Request, Response */

const METHODS = ["DELETE", "GET", "HEAD", "OPTIONS", "POST", "PUT", "PATCH"];
class Request {
  constructor(input, init = {}) {
    init = init || {};
    let src = input instanceof Request ? input : null;
    let url;
    if (src) url = src[S].url;
    else {
      const base = (G.location && G.location.href) ? G.location.href : undefined;
      url = new URL(String(input), base).href;
    }
    let method = init.method !== undefined ? String(init.method) : src ? src[S].method : "GET";
    if (!TOKEN.test(method)) throw new TypeError(`Invalid method: ${method}`);
    const up = method.toUpperCase();
    if (up === "CONNECT" || up === "TRACE" || up === "TRACK") throw new TypeError(`Forbidden method: ${method}`);
    if (METHODS.includes(up)) method = up;
    const headers = new Headers(init.headers !== undefined ? init.headers : src ? src[S].headers : undefined);
    let bytes = null;
    if (init.body !== undefined && init.body !== null) {
      if (method === "GET" || method === "HEAD") throw new TypeError("Request with GET/HEAD method cannot have a body");
      const [b, ct] = extractBody(init.body);
      bytes = b;
      if (ct && !headers.has("content-type")) headers.append("content-type", ct);
    } else if (src) {
      bytes = src[S].bytes;
      if (bytes !== null) src[S].used = true;
    }
    this[S] = {
      url, method, headers, bytes, used: false,
      redirect: init.redirect !== undefined ? String(init.redirect) : src ? src[S].redirect : "follow",
      signal: init.signal !== undefined && init.signal !== null ? init.signal : src ? src[S].signal : new AbortSignal(),
    };
  }
  get url() { return this[S].url; }
  get method() { return this[S].method; }
  get headers() { return this[S].headers; }
  get redirect() { return this[S].redirect; }
  get signal() { return this[S].signal; }
  get cache() { return "default"; }
  get credentials() { return "same-origin"; }
  get mode() { return "cors"; }
  get destination() { return ""; }
  get referrer() { return "about:client"; }
  get integrity() { return ""; }
  get keepalive() { return false; }
  clone() {
    if (this[S].used) throw new TypeError("Body has already been used");
    const r = Object.create(Request.prototype);
    r[S] = Object.assign({}, this[S], { headers: new Headers(this[S].headers), used: false });
    return r;
  }
  get [Symbol.toStringTag]() { return "Request"; }
}
mixBody(Request.prototype);

class Response {
  constructor(body = null, init = {}) {
    init = init || {};
    const status = init.status === undefined ? 200 : Number(init.status);
    if (!Number.isInteger(status) || status < 200 || status > 599)
      throw new RangeError(`Response status must be an integer between 200 and 599, got ${init.status}`);
    const statusText = init.statusText === undefined ? "" : String(init.statusText);
    if (/[^\t\x20-\x7E\x80-\xFF]/.test(statusText)) throw new TypeError("Invalid statusText");
    const headers = new Headers(init.headers);
    let bytes = null;
    if (body !== null && body !== undefined) {
      if (NULL_BODY.has(status)) throw new TypeError(`Response with status ${status} cannot have a body`);
      const [b, ct] = extractBody(body);
      bytes = b;
      if (ct && !headers.has("content-type")) headers.append("content-type", ct);
    }
    this[S] = { status, statusText, headers, bytes, used: false, type: "default", url: "", redirected: false };
  }
  static json(data, init = {}) {
    const s = JSON.stringify(data);
    if (s === undefined) throw new TypeError("Response.json: value is not JSON-serializable");
    init = init || {};
    const h = new Headers(init.headers);
    if (!h.has("content-type")) h.set("content-type", "application/json");
    return new Response(s, Object.assign({}, init, { headers: h }));
  }
  static redirect(url, status = 302) {
    if (![301, 302, 303, 307, 308].includes(status)) throw new RangeError(`Invalid redirect status ${status}`);
    const r = new Response(null, { status: 200 });
    r[S].status = status;
    r[S].headers.set("location", new URL(String(url)).href);
    r[S].headers[S].guard = "immutable";
    return r;
  }
  static error() {
    const r = new Response(null);
    r[S].status = 0;
    r[S].type = "error";
    r[S].headers[S].guard = "immutable";
    return r;
  }
  get status() { return this[S].status; }
  get statusText() { return this[S].statusText; }
  get ok() { return this[S].status >= 200 && this[S].status <= 299; }
  get headers() { return this[S].headers; }
  get type() { return this[S].type; }
  get url() { return this[S].url; }
  get redirected() { return this[S].redirected; }
  clone() {
    if (this[S].used) throw new TypeError("Body has already been used");
    const r = Object.create(Response.prototype);
    const h = new Headers(this[S].headers);
    r[S] = Object.assign({}, this[S], { headers: h, used: false });
    return r;
  }
  get [Symbol.toStringTag]() { return "Response"; }
}
mixBody(Response.prototype);

function fetch(input, init) {
  return new Promise((resolve, reject) => {
    const req = new Request(input, init);
    const signal = req[S].signal;
    if (signal && signal.aborted) { reject(signal.reason); return; }
    const proto = new URL(req[S].url).protocol;
    if (proto !== "http:" && proto !== "https:") throw new TypeError(`fetch: unsupported URL scheme "${proto}"`);
    let bytes = null;
    if (req[S].bytes !== null) { bytes = req[S].bytes; req[S].used = true; }
    const timeout = init && init.timeout !== undefined ? Number(init.timeout) : 0;
    let res;
    try {
      res = native.fetch(req[S].method, req[S].url, Array.from(req[S].headers.entries()), bytes, req[S].redirect, timeout);
    } catch (e) {
      const err = new TypeError("fetch failed: " + (e && e.message !== undefined ? e.message : String(e)));
      err.cause = e;
      throw err;
    }
    const r = new Response(null);
    const h = new Headers(res.headers);
    h[S].guard = "immutable";
    Object.assign(r[S], {
      status: res.status, statusText: res.statusText, url: res.url, redirected: res.redirected, headers: h,
      bytes: (NULL_BODY.has(res.status) || req[S].method === "HEAD") ? null : res.body, type: "basic",
    });
    resolve(r);
  });
}

/* ---------------------------------------------------------------- console */

function isIdent(k) { return /^[A-Za-z_$][A-Za-z0-9_$]*$/.test(k); }
function inspect(v, depth, seen = []) {
  if (typeof v === "string") return depth === 0 ? v : JSON.stringify(v);
  if (typeof v === "bigint") return v.toString() + "n";
  if (typeof v === "symbol") return v.toString();
  if (typeof v === "function") return `[Function: ${v.name || "anonymous"}]`;
  if (v === null || typeof v !== "object") return String(v);
  if (seen.includes(v)) return "[Circular]";
  if (v instanceof Error) {
    let s = `${v.name}: ${v.message}`;
    if (v.stack) s += "\n" + v.stack;
    return s.trimEnd();
  }
  if (v instanceof Date) return Number.isNaN(v.getTime()) ? "Invalid Date" : v.toISOString();
  if (v instanceof RegExp) return v.toString();
  if (v instanceof URL || v instanceof URLSearchParams)
    return v[Symbol.toStringTag] + " " + JSON.stringify(v.toString());
  if (depth > 4) return Array.isArray(v) ? "[Array]" : "[Object]";
  const next = seen.concat([v]);
  if (Array.isArray(v)) {
    if (v.length === 0) return "[  ]";
    return "[ " + Array.from(v, (x) => inspect(x, depth + 1, next)).join(", ") + " ]";
  }
  if (ArrayBuffer.isView(v) && !(v instanceof DataView)) {
    const items = Array.from(v.subarray(0, 64), (x) => inspect(x, depth + 1, next));
    return `${v.constructor.name}(${v.length}) [ ` + items.join(", ") + (v.length > 64 ? ", ..." : "") + " ]";
  }
  if (v instanceof Map)
    return `Map(${v.size}) { ` + Array.from(v, ([k, x]) => inspect(k, depth + 1, next) + " => " + inspect(x, depth + 1, next)).join(", ") + " }";
  if (v instanceof Set)
    return `Set(${v.size}) { ` + Array.from(v, (x) => inspect(x, depth + 1, next)).join(", ") + " }";
  const ctor = v.constructor && v.constructor.name;
  const prefix = ctor && ctor !== "Object" ? ctor + " " : "";
  const keys = Object.keys(v);
  if (keys.length === 0) return prefix + "{}";
  return prefix + "{ " + keys.map((k) => (isIdent(k) ? k : JSON.stringify(k)) + ": " + inspect(v[k], depth + 1, next)).join(", ") + " }";
}
function format(args) {
  let out = "";
  let i = 0;
  let started = false;
  if (typeof args[0] === "string" && args.length > 1) {
    const f = args[0];
    i = 1;
    out = f.replace(/%[sdifoOjc%]/g, (d) => {
      if (d === "%%") return "%";
      if (i >= args.length) return d;
      const a = args[i++];
      switch (d) {
        case "%s": return typeof a === "string" ? a : inspect(a, 1);
        case "%d": return typeof a === "bigint" ? a + "n" : String(Number(a));
        case "%i": return typeof a === "bigint" ? a + "n" : String(Math.trunc(Number(a)));
        case "%f": return String(Number(a));
        case "%j": try { return JSON.stringify(a); } catch (e) { return "[Circular]"; }
        case "%c": return "";
        default: return inspect(a, 1);
      }
    });
    started = true;
  }
  for (; i < args.length; i++) {
    out += (started ? " " : "") + inspect(args[i], 0);
    started = true;
  }
  return out;
}
const counts = new Map();
const timers_ = new Map();
function elapsed(label) {
  const t = timers_.get(label);
  return (t === undefined ? 0 : now() - t).toFixed(3) + "ms";
}
const console = {
  log: (...a) => native.log(0, format(a)),
  info: (...a) => native.log(0, format(a)),
  debug: (...a) => native.log(-1, format(a)),
  trace: (...a) => native.log(-1, format(a) + "\n" + new Error().stack),
  warn: (...a) => native.log(1, format(a)),
  error: (...a) => native.log(2, format(a)),
  assert: (cond, ...a) => { if (!cond) native.log(2, "Assertion failed" + (a.length ? ": " + format(a) : "")); },
  dir: (v) => native.log(0, inspect(v, 1)),
  table: (v) => native.log(0, inspect(v, 1)),
  count: (label = "default") => { const n = (counts.get(label) || 0) + 1; counts.set(label, n); native.log(0, `${label}: ${n}`); },
  countReset: (label = "default") => { counts.delete(label); },
  time: (label = "default") => { timers_.set(label, now()); },
  timeLog: (label = "default", ...a) => native.log(0, `${label}: ${elapsed(label)}` + (a.length ? " " + format(a) : "")),
  timeEnd: (label = "default") => { native.log(0, `${label}: ${elapsed(label)}`); timers_.delete(label); },
  group: (...a) => { if (a.length) native.log(0, format(a)); },
  groupCollapsed: (...a) => { if (a.length) native.log(0, format(a)); },
  groupEnd: () => {},
};

/* ---------------------------------------------------------------- timers */

const timerList = new Map();
let timerSeq = 1;
function addTimer(fn, ms, args, repeat) {
  if (typeof fn !== "function") throw new TypeError("timer callback must be a function");
  ms = Number(ms);
  if (Number.isNaN(ms)) ms = 0;
  ms = Math.max(0, ms);
  const id = timerSeq++;
  timerList.set(id, { fn, args, at: Date.now() + ms, every: repeat ? Math.max(1, ms) : 0, seq: id });
  return id;
}
function setTimeout(fn, ms, ...args) { return addTimer(fn, ms, args, false); }
function setInterval(fn, ms, ...args) { return addTimer(fn, ms, args, true); }
function clearTimeout(id) { timerList.delete(id); }
function runTimers() {
  let best = null, bestId;
  for (const [id, t] of timerList) {
    if (best === null || t.at < best.at || (t.at === best.at && t.seq < best.seq)) { best = t; bestId = id; }
  }
  if (best === null) return -1;
  const wait = best.at - Date.now();
  if (wait > 0) return wait;
  if (best.every) { best.at = Date.now() + best.every; best.seq = timerSeq++; }
  else timerList.delete(bestId);
  try { best.fn(...best.args); }
  catch (e) { console.error("Uncaught (in timer)", e); }
  return 0;
}

/* ---------------------------------------------------------------- crypto */

function normHash(alg) {
  let n = typeof alg === "string" ? alg : alg && alg.name;
  n = String(n).toUpperCase().replace(/^SHA(?=\d)/, "SHA-");
  if (!["SHA-1", "SHA-256", "SHA-384", "SHA-512"].includes(n))
    throw new DOMException(`Unrecognized algorithm name: ${typeof alg === "string" ? alg : alg && alg.name}`, "NotSupportedError");
  return n;
}
class CryptoKey {
  constructor() { throw new TypeError("Illegal constructor"); }
  get type() { return "secret"; }
  get extractable() { return this[S].extractable; }
  get algorithm() { return { name: "HMAC", hash: { name: this[S].hash }, length: this[S].key.length * 8 }; }
  get usages() { return this[S].usages.slice(); }
  get [Symbol.toStringTag]() { return "CryptoKey"; }
}
const asPromise = (fn) => new Promise((resolve) => resolve(fn()));
const subtle = {
  digest: (alg, data) => asPromise(() => {
    if (!isByteSource(data)) throw new TypeError("digest: data must be a BufferSource");
    return native.digest(normHash(alg), viewBytes(data));
  }),
  importKey: (format, keyData, alg, extractable, usages) => asPromise(() => {
    if (format !== "raw") throw new DOMException(`importKey: format "${format}" is not supported (only "raw")`, "NotSupportedError");
    const name = String(typeof alg === "string" ? alg : alg && alg.name).toUpperCase();
    if (name !== "HMAC") throw new DOMException(`importKey: algorithm "${name}" is not supported (only HMAC)`, "NotSupportedError");
    if (!isByteSource(keyData)) throw new TypeError("importKey: keyData must be a BufferSource");
    const k = Object.create(CryptoKey.prototype);
    k[S] = { key: copyBytes(keyData), hash: normHash(alg.hash), extractable: !!extractable, usages: Array.from(usages || []) };
    return k;
  }),
  exportKey: (format, key) => asPromise(() => {
    if (format !== "raw" || !(key instanceof CryptoKey) || !key[S].extractable)
      throw new DOMException("exportKey: key is not extractable as raw", "InvalidAccessError");
    return key[S].key.slice().buffer;
  }),
  sign: (alg, key, data) => asPromise(() => {
    if (!(key instanceof CryptoKey) || !key[S].usages.includes("sign"))
      throw new DOMException("sign: key does not allow signing", "InvalidAccessError");
    if (!isByteSource(data)) throw new TypeError("sign: data must be a BufferSource");
    return native.hmac(key[S].hash, key[S].key, viewBytes(data));
  }),
  verify: (alg, key, signature, data) => asPromise(() => {
    if (!(key instanceof CryptoKey) || !key[S].usages.includes("verify"))
      throw new DOMException("verify: key does not allow verification", "InvalidAccessError");
    const mac = new Uint8Array(native.hmac(key[S].hash, key[S].key, isByteSource(data) ? viewBytes(data) : data));
    if (!isByteSource(signature)) return false;
    const sig = viewBytes(signature);
    if (sig.length !== mac.length) return false;
    let diff = 0;
    for (let i = 0; i < mac.length; i++) diff |= mac[i] ^ sig[i];
    return diff === 0;
  }),
};
const INT_ARRAYS = [Int8Array, Uint8Array, Uint8ClampedArray, Int16Array, Uint16Array, Int32Array, Uint32Array, BigInt64Array, BigUint64Array];
const crypto = {
  getRandomValues(a) {
    if (!INT_ARRAYS.some((C) => a instanceof C)) throw new TypeError("getRandomValues: argument must be an integer TypedArray");
    if (a.byteLength > 65536) throw new DOMException("getRandomValues: at most 65536 bytes", "QuotaExceededError");
    native.randomFill(new Uint8Array(a.buffer, a.byteOffset, a.byteLength));
    return a;
  },
  randomUUID() {
    const b = new Uint8Array(16);
    native.randomFill(b);
    b[6] = (b[6] & 0x0f) | 0x40;
    b[8] = (b[8] & 0x3f) | 0x80;
    const h = Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
    return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
  },
  subtle,
};

/* ---------------------------------------------------------------- structuredClone */

function structuredClone(value) {
  const map = new Map();
  function clone(v) {
    if (typeof v === "function" || typeof v === "symbol")
      throw new DOMException(`${String(v)} could not be cloned.`, "DataCloneError");
    if (v === null || typeof v !== "object") return v;
    if (map.has(v)) return map.get(v);
    let c;
    if (v instanceof Date) { c = new Date(v.getTime()); map.set(v, c); return c; }
    if (v instanceof RegExp) { c = new RegExp(v.source, v.flags); map.set(v, c); return c; }
    if (v instanceof ArrayBuffer) { c = v.slice(0); map.set(v, c); return c; }
    if (ArrayBuffer.isView(v)) {
      const bytes = new Uint8Array(v.buffer, v.byteOffset, v.byteLength).slice();
      c = v instanceof DataView ? new DataView(bytes.buffer)
        : new v.constructor(bytes.buffer, 0, v.length);
      map.set(v, c);
      return c;
    }
    if (v instanceof Map) { c = new Map(); map.set(v, c); for (const [k, x] of v) c.set(clone(k), clone(x)); return c; }
    if (v instanceof Set) { c = new Set(); map.set(v, c); for (const x of v) c.add(clone(x)); return c; }
    if (v instanceof Error) {
      const C = (typeof G[v.name] === "function" && G[v.name].prototype instanceof Error) ? G[v.name] : Error;
      c = new C(v.message);
      map.set(v, c);
      if (v.stack !== undefined) Object.defineProperty(c, "stack", { value: v.stack, writable: true, configurable: true });
      return c;
    }
    if (Array.isArray(v)) {
      c = new Array(v.length);
      map.set(v, c);
      for (let i = 0; i < v.length; i++) c[i] = clone(v[i]);
      return c;
    }
    const proto = Object.getPrototypeOf(v);
    if (proto === Object.prototype || proto === null) {
      c = {};
      map.set(v, c);
      /* defined, not assigned: a key named __proto__ taken from data must stay a key */
      for (const k of Object.keys(v))
        Object.defineProperty(c, k, { value: clone(v[k]), writable: true, enumerable: true, configurable: true });
      return c;
    }
    throw new DOMException("object could not be cloned.", "DataCloneError");
  }
  return clone(value);
}

/* ---------------------------------------------------------------- env, db, sql */

const envTarget = {
  get(name) { return native.envGet(String(name)); },
  has(name) { return native.envGet(String(name)) !== undefined; },
  toObject() { throw new TypeError("env.toObject() is not supported; read each secret with env.get(name)"); },
};
Object.freeze(envTarget);
const env = new Proxy(envTarget, {
  get(t, key) {
    if (typeof key === "symbol" || key === "get" || key === "has" || key === "toObject") return t[key];
    return native.envGet(key);
  },
  set() { return false; },
  defineProperty() { return false; },
  deleteProperty() { return false; },
});
const db = {
  query(text, params = []) {
    if (!Array.isArray(params)) throw new TypeError("db.query(text, params): params must be an array");
    return native.query(String(text), params);
  },
};
function rowsOf(r) {
  const rows = r.rows;
  Object.defineProperty(rows, "count", { value: r.rowCount, enumerable: false, configurable: true, writable: true });
  Object.defineProperty(rows, "command", { value: r.command, enumerable: false, configurable: true, writable: true });
  return rows;
}
function sql(strings, ...values) {
  if (!Array.isArray(strings) || !Array.isArray(strings.raw))
    throw new TypeError("sql must be used as a tagged template: sql`select ...`");
  let text = strings[0];
  for (let i = 1; i < strings.length; i++) text += "$" + i + strings[i];
  return rowsOf(db.query(text, values));
}
sql.unsafe = (text, params = []) => rowsOf(db.query(text, params));
db.sql = sql;

/* ---------------------------------------------------------------- globals */

def("TextEncoder", TextEncoder);
def("TextDecoder", TextDecoder);
def("URL", URL);
def("URLSearchParams", URLSearchParams);
def("Headers", Headers);
def("Request", Request);
def("Response", Response);
def("Blob", Blob);
def("File", File);
def("FormData", FormData);
def("AbortController", AbortController);
def("AbortSignal", AbortSignal);
def("fetch", fetch);
def("CryptoKey", CryptoKey);
def("crypto", crypto);
def("console", console);
def("structuredClone", structuredClone);
def("env", env);
def("sql", sql);
def("db", db);
def("setTimeout", setTimeout);
def("setInterval", setInterval);
def("clearTimeout", clearTimeout);
def("clearInterval", clearTimeout);
def("self", G);

/* ---------------------------------------------------------------- internals */

let waitList = [];
function b64(s) { return native.b64decode(s); }

return {
  waitAll() {
    const l = waitList;
    waitList = [];
    return Promise.allSettled(l);
  },
  runTimers,
  clearTimers() { timerList.clear(); },
  makeRequest(j) {
    j = j || {};
    const method = j.method !== undefined && j.method !== null ? String(j.method) : "GET";
    const headers = new Headers();
    if (j.headers && typeof j.headers === "object") {
      for (const k of Object.keys(j.headers)) {
        const v = j.headers[k];
        if (v === null || v === undefined) continue;
        try { headers.append(k, v); } catch (e) { /* dropped */ }
      }
    }
    let body = null;
    const up = method.toUpperCase();
    if (up !== "GET" && up !== "HEAD") {
      if (typeof j.bodyBase64 === "string") body = b64(j.bodyBase64);
      else if (typeof j.body === "string") body = j.body;
      else if (j.body !== null && j.body !== undefined) body = JSON.stringify(j.body);
    }
    const init = { method, headers, body };
    if (typeof j.url === "string") {
      try { return new Request(j.url, init); } catch (e) { /* rebuilt below */ }
    }
    let url = "http://localhost" + (typeof j.path === "string" && j.path !== "" ? j.path : "/");
    if (typeof j.rawQuery === "string" && j.rawQuery !== "") url += "?" + j.rawQuery;
    else if (j.query && typeof j.query === "object" && Object.keys(j.query).length > 0)
      url += "?" + new URLSearchParams(j.query).toString();
    return new Request(url, init);
  },
  makeContext(j) {
    j = j || {};
    return {
      claims: j.claims && typeof j.claims === "object" ? j.claims : {},
      role: typeof j.role === "string" ? j.role : null,
      waitUntil(p) {
        waitList.push(Promise.resolve(p).catch((e) => console.error("waitUntil rejected:", e)));
      },
      passThroughOnException() {},
    };
  },
  isResponse(v) { return v instanceof Response; },
  responseParts(r) {
    const st = r[S];
    if (st.type === "error") throw new TypeError("the function returned Response.error()");
    if (st.used) throw new TypeError("the returned Response body has already been used");
    return { status: st.status, statusText: st.statusText, headers: st.headers[S].list.map((p) => [p[0], p[1]]), body: st.bytes };
  },
  responseEnvelope(p, parseJson) {
    const headers = {};
    let ctype = "";
    for (const [n, v] of p.headers) {
      /* header names come from peers: "constructor" or "__proto__" are names, not Object's own members */
      const joined = Object.hasOwn(headers, n) ? headers[n] + ", " + v : v;
      Object.defineProperty(headers, n, { value: joined, writable: true, enumerable: true, configurable: true });
      if (n === "content-type") ctype = v;
    }
    const out = { status: p.status, headers, body: null };
    if (p.body !== null) {
      let text;
      try { text = utf8d(p.body, true, true); }
      catch (e) { out.body = native.b64encode(p.body); out.bodyEncoding = "base64"; return out; }
      out.body = text;
      if (parseJson && /\bjson\b/i.test(ctype)) { try { out.body = JSON.parse(text); } catch (e) { /* keep the text */ } }
    }
    return out;
  },
  responseText(p) { return p.body === null ? null : utf8d(p.body, false, true); },
  toArray(v) {
    if (v === null || v === undefined) return [];
    if (typeof v === "object" && typeof v[Symbol.iterator] === "function") return Array.from(v);
    throw new TypeError("a set-returning function must return an array or an iterable");
  },
};
})
