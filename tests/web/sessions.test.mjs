// The sessions view in a real browser: connecting with a token, the states of the view, the
// filter, downloads, copy buttons, and server text that must stay text.

import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { launchBrowser, openPage, screenshot, Server, sha256, WIDTHS } from "./harness.mjs";

let server;
let browser;
before(async () => {
  [server, browser] = await Promise.all([Server.start(), launchBrowser()]);
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

const rowsText = (page) => page.locator("#sessions-table tbody tr").allInnerTexts();

async function assertNothingRan(page) {
  assert.deepEqual(page.watch.dialogs, [], "no dialog may open");
  assert.deepEqual(page.watch.pageErrors, [], "no script error");
  assert.deepEqual(page.watch.consoleErrors, [], "no console error");
  assert.deepEqual(await page.cspViolations(), [], "no content security policy violation");
}

describe("the page itself", () => {
  test("is served on / only, with headers that keep it from being framed, sniffed or leaking", async () => {
    const res = await fetch(server.url + "/");
    assert.equal(res.status, 200);
    assert.equal(res.headers.get("content-type"), "text/html; charset=utf-8");
    assert.equal(res.headers.get("x-content-type-options"), "nosniff");
    assert.equal(res.headers.get("referrer-policy"), "no-referrer");
    const csp = res.headers.get("content-security-policy") || "";
    for (const part of ["default-src 'none'", "connect-src 'self'", "frame-ancestors 'none'"]) {
      assert.ok(csp.includes(part), `policy ${JSON.stringify(csp)} lacks ${part}`);
    }
    assert.match(csp, /script-src 'sha256-[A-Za-z0-9+/]{43}='/);
    assert.match(csp, /style-src 'sha256-[A-Za-z0-9+/]{43}='/);
    assert.match(await res.text(), /<title>kavel<\/title>/);
    for (const other of ["/index.html", "/sessions", "/web/index.html"]) {
      const r = await fetch(server.url + other);
      assert.equal(r.status, 404, other);
    }
  });

  test("runs under its own policy: the inline script and style are admitted by hash", async () => {
    const page = await openPage(browser, server);
    // The script ran (it filled the view) and the style applied (the hidden page stays hidden).
    await page.getByRole("heading", { name: "Connect with an access token" }).waitFor();
    assert.equal(await page.title(), "kavel");
    assert.equal(await page.locator("#skills-page").isVisible(), false);
    assert.equal(await page.locator(".bar").evaluate((el) => getComputedStyle(el).position), "sticky");
    await assertNothingRan(page);
    await page.context().close();
  });
});

describe("formats", () => {
  test("sizes and ages read as people expect, with rounding to the nearest unit", async () => {
    const page = await openPage(browser, server);
    const sizes = [[0, "0 B"], [-5, "0 B"], [NaN, "0 B"], [Infinity, "0 B"], [512, "512 B"], [1023, "1023 B"],
      [1024, "1.0 KB"], [1536, "1.5 KB"], [1048576, "1.0 MB"], [5 * 1024 ** 3, "5.0 GB"], [2048 * 1024 ** 4, "2048.0 TB"]];
    for (const [n, want] of sizes) assert.equal(await page.evaluate((x) => window.kavel.formatBytes(x), n), want, String(n));
    const ago = (s) => new Date(Date.now() - s * 1000).toISOString();
    const ages = [["", "never"], ["not a time", "not a time"], [ago(30), "just now"], [ago(90), "2m ago"],
      [ago(90 * 60), "2h ago"], [ago(36 * 3600), "2d ago"], [ago(29 * 86400), "29d ago"],
      [ago(300).replace(/\.\d+Z$/, ".123456789Z"), "5m ago"], [ago(-60), "just now"]];
    for (const [t, want] of ages) assert.equal(await page.evaluate((x) => window.kavel.formatRelative(x), t), want, t);
    const old = await page.evaluate((x) => window.kavel.formatRelative(x), ago(45 * 86400));
    assert.doesNotMatch(old, /ago|just now/, "older than 30 days shows a date");
    await page.context().close();
  });

  test("the page's own SHA-256, used where the browser offers no WebCrypto, agrees with the standard one", async () => {
    const page = await openPage(browser, server);
    const inputs = ["", "abc", "a".repeat(55), "a".repeat(56), "a".repeat(64), "x".repeat(1000), "Now with tables. ✓\n"];
    for (const text of inputs) {
      const got = await page.evaluate((t) => window.kavel.sha256Soft(new TextEncoder().encode(t)), text);
      assert.equal(got, sha256(Buffer.from(text, "utf8")), `${text.length} characters`);
    }
    await page.context().close();
  });
});

describe("connecting", () => {
  test("without a token the page asks to connect and calls no API, on every route", async () => {
    const page = await openPage(browser, server);
    await page.getByRole("heading", { name: "Connect with an access token" }).waitFor();
    assert.equal(await page.getByRole("heading", { level: 1 }).innerText(), "Sessions");
    assert.ok(await page.getByText("Coding-agent sessions synced to this server.").isVisible());
    assert.ok(await page.getByText("kavel token create", { exact: false }).isVisible());
    assert.equal(await page.getByRole("link", { name: "Sessions" }).getAttribute("aria-current"), "page");
    assert.equal(await page.getByRole("searchbox").count(), 0, "no filter without the table");
    for (const hash of ["#/skills", "#/skills/user/claude/pdf", "#/skills/edit/user/claude/pdf"]) {
      await page.evaluate((h) => { location.hash = h; }, hash);
      await page.getByRole("heading", { name: "Connect with an access token" }).waitFor();
      assert.equal(await page.getByRole("link", { name: "Skills" }).getAttribute("aria-current"), "page", hash);
    }
    assert.deepEqual(page.watch.apiRequests, []);
    for (const width of WIDTHS) {
      await page.setViewportSize({ width, height: 800 });
      await page.evaluate(() => { location.hash = "#/"; });
      await page.getByRole("heading", { name: "Connect with an access token" }).waitFor();
      await screenshot(page, "connect");
    }
    await page.context().close();
  });

  test("a pasted token is trimmed, sent, stored and read back on the next visit", async () => {
    const page = await openPage(browser, server);
    const field = page.getByLabel("Access token");
    assert.equal(await field.getAttribute("type"), "password");
    assert.equal(await field.getAttribute("autocomplete"), "off");
    await field.fill(`  ${server.adminToken}\t `);
    await field.press("Enter");
    await page.getByRole("heading", { name: "No sessions yet" }).waitFor();
    assert.deepEqual(page.watch.apiRequests.map((r) => [r.path, r.auth]),
      [["/v1/sessions", "Bearer " + server.adminToken]]);
    assert.equal(await page.evaluate(() => localStorage.getItem("kavel_token")), server.adminToken);

    await page.reload();
    await page.getByRole("heading", { name: "No sessions yet" }).waitFor();
    assert.equal(await field.inputValue(), server.adminToken);
    assert.equal(page.watch.apiRequests.length, 2);
    assert.equal(page.watch.apiRequests[1].auth, "Bearer " + server.adminToken);
    await page.context().close();
  });

  test("a refused token shows the error state; Try again uses the corrected token", async () => {
    const page = await openPage(browser, server, { token: "kvl_not-a-token" });
    await page.getByRole("heading", { name: "Something went wrong" }).waitFor();
    assert.ok(await page.getByText("invalid token", { exact: true }).isVisible());
    await page.getByLabel("Access token").fill(server.adminToken);
    await page.getByRole("button", { name: "Try again" }).click();
    await page.getByRole("heading", { name: "No sessions yet" }).waitFor();
    await page.context().close();
  });
});

describe("an empty server", () => {
  test("shows the login command for this server, and Copy puts it on the clipboard", async () => {
    const page = await openPage(browser, server, { token: server.adminToken });
    await page.getByRole("heading", { name: "No sessions yet" }).waitFor();
    assert.ok(await page.getByText("kavel push", { exact: true }).isVisible());
    const command = `kavel login ${server.url} --token <your-token>`;
    assert.equal(await page.getByRole("group", { name: "Connect a machine" }).locator("code").innerText(), command);
    assert.equal(await page.getByRole("searchbox").count(), 0, "no filter without the table");

    const copy = page.getByRole("button", { name: "Copy" });
    await copy.click();
    await page.getByRole("button", { name: "Copied" }).waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), command);
    // The label returns to "Copy" after about a second and a half.
    await page.getByRole("button", { name: "Copy", exact: true }).waitFor({ timeout: 4000 });
    for (const width of WIDTHS) {
      await page.setViewportSize({ width, height: 800 });
      await screenshot(page, "sessions-empty");
    }
    await page.context().close();
  });
});

describe("a server with sessions", () => {
  const pushed = {};
  const archives = {};
  before(async () => {
    const seed = [
      ["hostMatch", { agent: "claude", host: "ws1-laptop", project: "/home/ann/alpha", title: "Fix login bug" }],
      ["projectMatch", { agent: "codex", host: "build", project: "/srv/WS1/beta" }],
      ["titleMatch", { agent: "gemini", host: "desk", title: "Review the Ws1 rollout" }],
      ["agentMatch", { agent: "ws1-agent", host: "desk", project: "/home/ann/gamma", title: "Tidy up" }],
      ["other", { agent: "aider", host: "studio", project: "/home/bob/delta", title: "Unrelated work" }],
      ["markup", { agent: "claude", host: "<b>bold</b>", project: "/p", title: "<img src=x onerror=alert(1)>" }],
      ["script", { agent: "opencode", host: "h", project: "/q", title: "</script><script>alert(2)</script>" }],
    ];
    for (const [name, meta] of seed) {
      // 1,536 bytes of archive, so that the size column has a known text.
      const archive = new Uint8Array(1536).map((_, i) => (i * 7 + name.length) & 0xff);
      archives[name] = archive;
      pushed[name] = await server.pushSession({
        key: `${meta.agent}|${meta.host}|${meta.project || "-"}|${name}`, session_id: name, ...meta,
      }, archive);
    }
  });

  test("lists every session with its columns", async () => {
    const page = await openPage(browser, server, { token: server.adminToken });
    const table = page.locator("#sessions-table");
    await table.waitFor();
    assert.deepEqual(await table.locator("thead th").allInnerTexts(),
      ["AGENT", "HOST", "PROJECT", "TITLE", "SIZE", "UPDATED", "DOWNLOAD"]);
    assert.equal((await rowsText(page)).length, 7);
    const row = table.locator("tbody tr", { hasText: "Fix login bug" });
    const cells = await row.locator("td").allInnerTexts();
    assert.deepEqual(cells, ["claude", "ws1-laptop", "/home/ann/alpha", "Fix login bug", "1.5 KB", "just now", "Download"]);
    assert.equal(await row.locator("td").nth(3).locator("span").getAttribute("title"), "Fix login bug");
    const untitled = table.locator("tbody tr", { hasText: "/srv/WS1/beta" }).locator("td").nth(3);
    assert.equal(await untitled.innerText(), "untitled");
    assert.equal(await untitled.locator(".dim").count(), 1, "untitled is dimmed");
    const noProject = table.locator("tbody tr", { hasText: "Review the Ws1 rollout" }).locator("td").nth(2);
    assert.equal(await noProject.innerText(), "");
    const updated = row.locator("time");
    assert.equal(await updated.getAttribute("datetime"), pushed.hostMatch.updated_at);
    assert.ok((await updated.getAttribute("title")).length > 0, "the exact time on hover");
    for (const width of WIDTHS) {
      await page.setViewportSize({ width, height: 900 });
      await screenshot(page, "sessions");
    }
    await page.context().close();
  });

  test("the filter keeps sessions whose agent, host, project or title holds the text, in any case", async () => {
    const page = await openPage(browser, server, { token: server.adminToken });
    const filter = page.getByRole("searchbox", { name: "Filter sessions" });
    assert.equal(await filter.getAttribute("placeholder"), "Filter by agent, host, project…");
    const cases = [
      ["ws1", ["Fix login bug", "/srv/WS1/beta", "Review the Ws1 rollout", "Tidy up"]],
      ["  WS1 ", ["Fix login bug", "/srv/WS1/beta", "Review the Ws1 rollout", "Tidy up"]],
      ["desk", ["Review the Ws1 rollout", "Tidy up"]],
      ["gamma", ["Tidy up"]],
      ["OPENCODE", ["</script><script>alert(2)</script>"]],
      ["", Object.keys(pushed).map(() => null)],
    ];
    for (const [text, expected] of cases) {
      await filter.fill(text);
      const rows = await rowsText(page);
      assert.equal(rows.length, expected.length, `filter ${JSON.stringify(text)}: ${rows.join(" | ")}`);
      expected.forEach((want, i) => { if (want) assert.ok(rows.some((r) => r.includes(want)), `${text}: ${want}`); });
    }
    await filter.fill(" zzz ");
    assert.deepEqual(await rowsText(page), ["No sessions match “zzz”."]);
    await page.context().close();
  });

  test("Download saves the stored archive's bytes under the session id", async () => {
    const page = await openPage(browser, server, { token: server.adminToken });
    const row = page.locator("#sessions-table tbody tr", { hasText: "Fix login bug" });
    const [download] = await Promise.all([
      page.waitForEvent("download"),
      row.getByRole("button", { name: /Download/ }).click(),
    ]);
    assert.equal(download.suggestedFilename(), pushed.hostMatch.id + ".tar.gz");
    const dir = mkdtempSync(path.join(os.tmpdir(), "kavel-web-dl-"));
    try {
      const file = path.join(dir, "got.tar.gz");
      await download.saveAs(file);
      const bytes = readFileSync(file);
      assert.deepEqual(new Uint8Array(bytes), archives.hostMatch);
      assert.equal(sha256(bytes), pushed.hostMatch.sha256);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
    // The button is usable again once the download was handed over.
    await row.getByRole("button", { name: /Download/ }).and(page.locator(":enabled")).waitFor();
    assert.equal(await row.getByRole("button", { name: /Download/ }).innerText(), "Download");
    await assertNothingRan(page);
    await page.context().close();
  });

  test("a download of a session deleted meanwhile shows the error, and Try again reloads", async () => {
    const victim = await server.pushSession({ key: "aider|x|-|gone", agent: "aider", host: "x", session_id: "gone", title: "Soon gone" });
    const page = await openPage(browser, server, { token: server.adminToken });
    const row = page.locator("#sessions-table tbody tr", { hasText: "Soon gone" });
    await row.waitFor();
    await server.api("DELETE", "/v1/sessions/" + victim.id);
    await row.getByRole("button", { name: /Download/ }).click();
    await page.getByRole("heading", { name: "Something went wrong" }).waitFor();
    assert.ok(await page.getByText("no such session", { exact: true }).isVisible());
    await page.getByRole("button", { name: "Try again" }).click();
    await page.locator("#sessions-table").waitFor();
    assert.equal(await page.locator("#sessions-table tbody tr", { hasText: "Soon gone" }).count(), 0);
    await page.context().close();
  });

  test("markup in titles and hosts is shown as text and never run", async () => {
    const page = await openPage(browser, server, { token: server.adminToken });
    await page.locator("#sessions-table").waitFor();
    const titles = await page.locator("#sessions-table tbody td:nth-child(4)").allInnerTexts();
    assert.ok(titles.includes("<img src=x onerror=alert(1)>"));
    assert.ok(titles.includes("</script><script>alert(2)</script>"));
    assert.ok((await page.locator("#sessions-table tbody td:nth-child(2)").allInnerTexts()).includes("<b>bold</b>"));
    assert.equal(await page.locator("main img, main b, main script").count(), 0);
    // Filtering re-renders the rows: still text.
    await page.getByRole("searchbox", { name: "Filter sessions" }).fill("<");
    assert.equal((await rowsText(page)).length, 2);
    assert.equal(await page.locator("main img, main b, main script").count(), 0);
    await page.waitForTimeout(200); // give an injected handler time to fire, were there one
    await assertNothingRan(page);
    await page.context().close();
  });

  test("is usable from the keyboard: Tab reaches the search, the filter, a row's session and its download in page order", async () => {
    const page = await openPage(browser, server, { token: server.adminToken, width: 360 });
    await page.locator("#sessions-table").waitFor();
    const order = [];
    for (let i = 0; i < 9; i++) {
      await page.keyboard.press("Tab");
      order.push(await page.evaluate(() => {
        const el = document.activeElement;
        if (el.classList.contains("session-link")) return "open " + el.textContent.trim();
        return el.id || el.getAttribute("aria-label") || el.textContent.trim();
      }));
    }
    assert.deepEqual(order.slice(0, 7), ["kavel", "nav-sessions", "nav-skills", "token", "Connect", "sessions-search", "sessions-filter"]);
    assert.match(order[7], /^open /);
    assert.match(order[8], /^Download session /);
    // The focused control shows a visible focus ring.
    const outline = await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle);
    assert.notEqual(outline, "none");
    await page.context().close();
  });
});
