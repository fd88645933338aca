// Shared helpers for the browser tests: a real `kavel serve` on 127.0.0.1 with a temporary
// data directory, seeded through its HTTP API, and headless Chromium (the system's own
// /usr/bin/chromium) driven by playwright-core.
//
// Environment: KAVEL_BIN (the binary), KAVEL_WEB_DEPS (the directory npm ci installed
// playwright-core into), KAVEL_WEB_ARTIFACTS (where screenshots go; under the build
// directory), KAVEL_CHROMIUM (optional, the browser to drive).

import { spawn } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
import { mkdirSync, mkdtempSync, rmSync, openSync, readFileSync, closeSync } from "node:fs";
import { createRequire } from "node:module";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { gzipSync } from "node:zlib";

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, "..", "..");
export const KAVEL_BIN = process.env.KAVEL_BIN || path.join(root, "build", "kavel");
const DEPS = process.env.KAVEL_WEB_DEPS || path.join(root, "build", "web-deps");
export const ARTIFACTS = process.env.KAVEL_WEB_ARTIFACTS || path.join(root, "build", "web-artifacts");
const CHROMIUM = process.env.KAVEL_CHROMIUM || "/usr/bin/chromium";

const require = createRequire(path.join(DEPS, "package.json"));
const { chromium } = require("playwright-core");

export const sha256 = (bytes) => createHash("sha256").update(bytes).digest("hex");
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// kavel serve with its own data directory and a known admin token.
export class Server {
  // prepare(dataDir), when given, fills the data directory before the server starts.
  static async start({ prepare } = {}) {
    const s = new Server();
    if (prepare) await prepare(s.data);
    await s.#start();
    return s;
  }

  constructor() {
    this.dir = mkdtempSync(path.join(os.tmpdir(), "kavel-web-"));
    this.data = path.join(this.dir, "data");
    this.adminToken = "kvl_" + randomBytes(24).toString("hex");
    this.logPath = path.join(this.dir, "serve.log");
  }

  async #start() {
    let lastError;
    for (let attempt = 0; attempt < 5; attempt++) {
      // Another test may take the port between choosing and binding it: try again.
      this.port = await freePort();
      this.url = `http://127.0.0.1:${this.port}`;
      const env = Object.fromEntries(Object.entries(process.env).filter(([k]) => !k.startsWith("KAVEL_")));
      env.KAVEL_ADMIN_TOKEN = this.adminToken;
      const log = openSync(this.logPath, "a");
      this.proc = spawn(KAVEL_BIN, ["serve", "--listen", `127.0.0.1:${this.port}`, "--data", this.data], {
        env, stdio: ["ignore", log, log],
      });
      closeSync(log);
      const exited = new Promise((resolve) => this.proc.once("exit", (code) => resolve(code)));
      try {
        await this.#waitReady(exited);
        return;
      } catch (e) {
        lastError = e;
        this.proc.kill("SIGKILL");
        await exited;
      }
    }
    throw new Error(`kavel serve did not start: ${lastError}\n${this.log()}`);
  }

  async #waitReady(exited) {
    let gone = null;
    exited.then((code) => { gone = code; });
    const deadline = Date.now() + 20000;
    while (Date.now() < deadline) {
      if (gone !== null) throw new Error(`exited with status ${gone}`);
      try {
        const r = await fetch(this.url + "/healthz", { signal: AbortSignal.timeout(2000) });
        if (r.ok) return;
      } catch (_) { /* not up yet */ }
      await sleep(50);
    }
    throw new Error("no answer on /healthz within 20 s");
  }

  log() {
    try { return readFileSync(this.logPath, "utf8"); } catch (_) { return ""; }
  }

  async stop() {
    if (this.proc && this.proc.exitCode === null) {
      const exited = new Promise((resolve) => this.proc.once("exit", resolve));
      this.proc.kill("SIGTERM");
      const timer = setTimeout(() => this.proc.kill("SIGKILL"), 5000);
      await exited;
      clearTimeout(timer);
    }
    rmSync(this.dir, { recursive: true, force: true });
  }

  // One API request; throws with the server's message on a status that is not 2xx.
  async api(method, urlPath, { body, token, headers, raw } = {}) {
    const h = { Authorization: "Bearer " + (token ?? this.adminToken), ...(headers || {}) };
    let payload = body;
    if (body !== undefined && !(body instanceof Uint8Array) && !(body instanceof FormData) && typeof body !== "string") {
      payload = JSON.stringify(body);
      h["Content-Type"] = "application/json";
    }
    const res = await fetch(this.url + urlPath, { method, headers: h, body: payload });
    if (raw) return res;
    if (!res.ok) throw new Error(`${method} ${urlPath}: ${res.status} ${await res.text()}`);
    if (res.status === 204) return null;
    const type = res.headers.get("content-type") || "";
    return type.includes("json") ? res.json() : new Uint8Array(await res.arrayBuffer());
  }

  async createToken(name, admin = false) {
    return (await this.api("POST", "/v1/tokens", { body: { name, admin } })).token;
  }

  // Pushes one session the way the command-line client does: a "meta" part, then the
  // archive. Returns the stored Session record.
  async pushSession(meta, archive = fakeArchive(meta.session_id || "s"), token) {
    const fd = new FormData();
    fd.append("meta", JSON.stringify({ base: "home", files: 1, mod_time: new Date().toISOString(), ...meta }));
    fd.append("archive", new Blob([archive]), "session.tar.gz");
    return (await this.api("POST", "/v1/sessions", { body: fd, token })).session;
  }

  async putBlob(bytes, token) {
    const data = typeof bytes === "string" ? new TextEncoder().encode(bytes) : bytes;
    const sha = sha256(data);
    await this.api("PUT", "/v1/blobs/" + sha, { body: data, token, headers: { "Content-Type": "application/octet-stream" } });
    return { sha256: sha, size: data.length };
  }

  // Publishes a unit version: files maps a path to its text (mode 420) or to
  // { text, mode }. Returns the stored Bundle.
  async pushUnit({ scope, agent, name, project = "", parent, files, author, host = "laptop", token }) {
    const list = [];
    for (const [p, v] of Object.entries(files)) {
      const file = typeof v === "string" ? { text: v, mode: 420 } : v;
      const blob = await this.putBlob(file.text, token);
      list.push({ path: p, sha256: blob.sha256, size: blob.size, mode: file.mode ?? 420 });
    }
    if (parent === undefined) {
      const head = await this.api("GET", unitPath({ scope, agent, name, project }), { raw: true, token });
      parent = head.ok ? (await head.json()).version : 0;
    }
    return this.api("PUT", unitPath({ scope, agent, name, project }), {
      token, body: { parent, host, author: author ?? "", files: list },
    });
  }
}

export function unitPath({ scope, agent, name, project }, params = {}) {
  const q = new URLSearchParams();
  if (project) q.set("project", project);
  for (const [k, v] of Object.entries(params)) q.set(k, v);
  const qs = q.toString();
  return `/v1/bundles/${encodeURIComponent(scope)}/${encodeURIComponent(agent)}/` +
    name.split("/").map(encodeURIComponent).join("/") + (qs ? "?" + qs : "");
}

// Bytes that stand in for a session archive: the server stores them as they come.
export function fakeArchive(seed) {
  return gzipSync(Buffer.from(`session ${seed}\n` + randomBytes(64).toString("hex")));
}

// Headless Chromium with the flags this machine needs: no sandbox as root, and no
// background connections to the outside network.
export async function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
}

// A fresh browser context (its own local storage) and page. With token, local storage
// holds it before the page's script runs. The returned page records what a test needs to
// check that nothing unexpected ran: dialogs it did not ask for, console errors, uncaught
// exceptions, CSP violations and every API request. init, a function, runs in the page
// before its own script; setup(page), when given, is awaited before the page is opened (to
// put request routes in place, for instance).
export async function openPage(browser, server, { token, width = 1440, height = 900, hash = "", init, setup } = {}) {
  const context = await browser.newContext({
    viewport: { width, height },
    acceptDownloads: true,
    permissions: ["clipboard-read", "clipboard-write"],
  });
  if (token !== undefined) {
    await context.addInitScript((t) => {
      if (!sessionStorage.getItem("kavel-test-seeded")) {
        localStorage.setItem("kavel_token", t);
        sessionStorage.setItem("kavel-test-seeded", "1");
      }
    }, token);
  }
  await context.addInitScript(() => {
    window.__cspViolations = [];
    document.addEventListener("securitypolicyviolation", (e) => {
      window.__cspViolations.push(e.violatedDirective + " " + e.blockedURI);
    });
  });
  if (init) await context.addInitScript(init);
  const page = await context.newPage();
  const watch = { dialogs: [], consoleErrors: [], pageErrors: [], apiRequests: [], expectDialogs: [] };
  page.on("console", (m) => { if (m.type() === "error") watch.consoleErrors.push(m.text()); });
  page.on("pageerror", (e) => watch.pageErrors.push(String(e)));
  page.on("request", (r) => {
    const u = new URL(r.url());
    if (u.pathname.startsWith("/v1/")) watch.apiRequests.push({ method: r.method(), path: u.pathname + u.search, auth: r.headers()["authorization"] });
  });
  page.on("dialog", async (d) => {
    watch.dialogs.push({ type: d.type(), message: d.message() });
    const answer = watch.expectDialogs.shift();
    if (answer === undefined) await d.dismiss();
    else if (answer) await d.accept();
    else await d.dismiss();
  });
  page.watch = watch;
  page.cspViolations = () => page.evaluate(() => window.__cspViolations);
  if (setup) await setup(page);
  const response = await page.goto(server.url + "/" + hash);
  page.firstResponse = response;
  return page;
}

// Screenshots of the main views are test artefacts: they go under the build directory.
// The whole page by default; only the window with fullPage false (a long transcript).
export async function screenshot(page, name, { fullPage = true } = {}) {
  mkdirSync(ARTIFACTS, { recursive: true });
  const file = path.join(ARTIFACTS, `${name}-${page.viewportSize().width}.png`);
  await page.screenshot({ path: file, fullPage });
  return file;
}

// Both widths a person is likely to use, the narrow phone and the wide desktop.
export const WIDTHS = [360, 1440];
