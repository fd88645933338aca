// The sessions view with 10,000 sessions: the page must stay responsive. The two figures
// (first screen after the list arrived, and one filter keystroke) are printed, not asserted
// as times: shared machines are too noisy for a timing to decide a test. What is asserted
// is that the page renders a bounded number of rows and can page through the rest.

import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { launchBrowser, openPage, screenshot, Server, sha256 } from "./harness.mjs";

const COUNT = 10000;
const PUSHED = 20;
const words = ["refactor", "tests", "deploy", "docs", "bugfix", "review", "spike"];
const meta = (i) => ({
  key: `claude|host-${i % 50}|/home/u/proj-${i % 300}|s${i}`,
  agent: ["claude", "codex", "gemini", "aider"][i % 4],
  session_id: `s${i}`,
  host: `host-${i % 50}`,
  project: `/home/u/proj-${i % 300}`,
  title: `Session ${i} about ${words[i % words.length]}`,
});

// Pushing 10,000 sessions one request at a time, each flushed to disk before it is
// acknowledged, takes minutes on a busy two-core machine. So most of them are written in
// the store's own on-disk form (a metadata record and an archive per session) before the
// server starts and reads them back; the last few are pushed through the API.
function writeStoredSessions(data) {
  const dir = path.join(data, "sessions");
  mkdirSync(dir, { recursive: true, mode: 0o700 });
  const now = Date.now();
  for (let i = 0; i < COUNT - PUSHED; i++) {
    const id = (0x1000000000000000n + BigInt(i)).toString(16);
    const archive = new Uint8Array([i & 0xff, i >> 8]);
    const time = new Date(now - i * 60000).toISOString();
    const record = {
      id, ...meta(i), base: "home", files: 1, size: archive.length, sha256: sha256(archive),
      mod_time: time, created_at: time, updated_at: time,
    };
    writeFileSync(path.join(dir, id + ".tar.gz"), archive, { mode: 0o600 });
    writeFileSync(path.join(dir, id + ".json"), JSON.stringify(record, null, 2), { mode: 0o600 });
  }
}

let server;
let browser;

before(async () => {
  [server, browser] = await Promise.all([Server.start({ prepare: writeStoredSessions }), launchBrowser()]);
  for (let i = COUNT - PUSHED; i < COUNT; i++) await server.pushSession(meta(i), new Uint8Array([i & 0xff, i >> 8]));
  assert.equal((await server.api("GET", "/v1/sessions")).length, COUNT);
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

// Records, in the page, when the first table row exists and when the frame after it has
// been produced; and for each filter keystroke, the time from the input event to the frame
// after the page's handler ran.
function instrument() {
  window.__perf = { keys: [] };
  new MutationObserver(() => {
    if (window.__perf.rows === undefined && document.querySelector("#sessions-table tbody tr")) {
      window.__perf.rows = performance.now();
      requestAnimationFrame(() => setTimeout(() => { window.__perf.painted = performance.now(); }, 0));
    }
  }).observe(document, { childList: true, subtree: true });
  window.addEventListener("input", () => {
    const t0 = performance.now();
    requestAnimationFrame(() => setTimeout(() => { window.__perf.keys.push(performance.now() - t0); }, 0));
  }, true);
}

test(`${COUNT.toLocaleString("en")} sessions: the first screen and each filter keystroke stay quick`, async () => {
  const page = await openPage(browser, server, { token: server.adminToken, init: instrument });
  await page.waitForFunction(() => window.__perf.painted !== undefined, null, { timeout: 60000 });
  const firstScreen = await page.evaluate(() => {
    const entry = performance.getEntriesByType("resource").find((e) => new URL(e.name).pathname === "/v1/sessions");
    const read = performance.getEntriesByName("kavel:sessions-list-read")[0].startTime;
    return { network: window.__perf.painted - entry.responseEnd, read: window.__perf.painted - read };
  });
  // Only a page of rows is built, the first screenful at once and the rest when idle; the
  // remaining sessions are a click away.
  const rows = page.locator("#sessions-table tbody tr");
  const more = page.getByRole("button", { name: /^Show \d+ more$/ });
  await more.waitFor();
  const shown = await rows.count();
  assert.ok(shown > 0 && shown <= 500, `${shown} rows rendered at once`);
  assert.match(await page.locator(".more").innerText(), new RegExp(`^Showing ${shown} of ${COUNT.toLocaleString("en")} sessions`));
  await more.click();
  await more.waitFor();
  assert.ok((await rows.count()) > shown);

  const filter = page.getByRole("searchbox", { name: "Filter sessions" });
  await filter.focus();
  for (const [i, key] of [..."host-1"].entries()) {
    await page.keyboard.type(key);
    await page.waitForFunction((n) => window.__perf.keys.length >= n, i + 1);
  }
  // "host-1" matches host-1 and host-10 to host-19: 11 of 50 hosts.
  assert.ok(await page.getByText(`of ${COUNT.toLocaleString("en")} sessions`).isVisible());
  const keys = await page.evaluate(() => window.__perf.keys);
  const sorted = [...keys].sort((a, b) => a - b);
  const median = sorted[Math.floor(sorted.length / 2)];
  console.log(`web perf, ${COUNT} sessions: first screen ${firstScreen.read.toFixed(0)} ms after the list was read into the page, ` +
    `${firstScreen.network.toFixed(0)} ms after its last byte reached the browser ` +
    `(goal 1000 ms); filter keystroke median ${median.toFixed(0)} ms, slowest ${sorted[sorted.length - 1].toFixed(0)} ms ` +
    `over ${keys.length} keystrokes (goal 100 ms)`);
  await screenshot(page, "sessions-10000");
  await page.context().close();
});
