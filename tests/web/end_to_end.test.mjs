// Reading and searching through the real server, end to end: a Claude Code session pushed
// by `kavel push` from a temporary home is opened from the sessions table as the server
// decodes it, and found from the page's search box once the server indexed it, opened at the
// matching message with the word marked.

import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, realpathSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { KAVEL_BIN, launchBrowser, openPage, screenshot, Server, sleep, WIDTHS } from "./harness.mjs";

const WORD = "xylophonic";
let server;
let browser;
let home;

// A Claude Code transcript: a few turns, the planted word in one assistant answer far from
// the start, with a code block and a tool call around it.
function writeTranscript(dir, project, sessionId) {
  const munged = project.replace(/[^A-Za-z0-9]/g, "-");
  const file = path.join(dir, ".claude", "projects", munged, sessionId + ".jsonl");
  mkdirSync(path.dirname(file), { recursive: true });
  const t = (i) => new Date(Date.UTC(2026, 0, 2, 3, 4, i)).toISOString();
  const records = [];
  let uuid = 0;
  const push = (type, content, i) => records.push({
    type, uuid: `u${++uuid}`, parentUuid: uuid > 1 ? `u${uuid - 1}` : null, sessionId, cwd: project,
    timestamp: t(i), message: { role: type, content },
  });
  for (let i = 0; i < 30; i++) {
    push("user", `Question ${i}: what does step ${i} do?`, i);
    if (i === 21) {
      push("assistant", [
        { type: "text", text: `The ${WORD} scheduler runs it:\n\`\`\`js\nrunStep(${i});\n\`\`\`` },
        { type: "tool_use", id: "t1", name: "Bash", input: { command: "ls" } },
      ], i);
    } else {
      push("assistant", [{ type: "text", text: `Step ${i} writes the report.` }], i);
    }
  }
  writeFileSync(file, records.map((r) => JSON.stringify(r)).join("\n") + "\n");
}

before(async () => {
  [server, browser] = await Promise.all([Server.start(), launchBrowser()]);
  home = realpathSync(mkdtempSync(path.join(os.tmpdir(), "kavel-web-home-")));
  const project = path.join(home, "work", "app");
  mkdirSync(project, { recursive: true });
  writeTranscript(home, project, "3f2a9c1e-0000-4000-8000-000000000001");
  const env = Object.fromEntries(Object.entries(process.env).filter(([k]) => !k.startsWith("KAVEL_")));
  Object.assign(env, {
    HOME: home, XDG_CONFIG_HOME: path.join(home, ".config"), XDG_CACHE_HOME: path.join(home, ".cache"),
    XDG_DATA_HOME: path.join(home, ".local", "share"), KAVEL_SERVER: server.url, KAVEL_TOKEN: server.adminToken,
  });
  const push = spawnSync(KAVEL_BIN, ["push"], { cwd: project, env, encoding: "utf8", timeout: 60000 });
  assert.equal(push.status, 0, push.stdout + push.stderr);
});
after(async () => {
  await browser?.close();
  await server?.stop();
  if (home) rmSync(home, { recursive: true, force: true });
});

test("a pushed session opens from the table as its transcript, roles apart, the code block in a monospace face", async () => {
  const page = await openPage(browser, server, { token: server.adminToken });
  await page.locator("#sessions-table tbody tr").first().waitFor();
  await page.locator("#sessions-table tbody tr a.session-link").first().click();
  const items = page.locator("#session-page li.msg");
  await items.first().waitFor({ timeout: 10000 });
  const range = await page.locator("#session-page .transcript-range").innerText();
  assert.match(range, /^Messages 1–\d+ of \d+$/);
  assert.ok(await items.count() >= 60, range);
  const first = items.first();
  assert.equal(await first.locator(".role").textContent(), "User");
  assert.match(await first.locator(".msg-body").innerText(), /^Question 0: what does step 0 do\?$/);
  const answer = page.locator("#session-page li.msg", { hasText: `The ${WORD} scheduler runs it` });
  await answer.locator("details").evaluateAll((ds) => ds.forEach((d) => { d.open = true; }));
  assert.equal(await answer.locator("pre.code").innerText(), "runStep(21);");
  for (const width of WIDTHS) {
    await page.setViewportSize({ width, height: 800 });
    await answer.evaluate((el) => el.scrollIntoView({ block: "center" }));
    await screenshot(page, "transcript-live", { fullPage: false });
  }
  assert.deepEqual(page.watch.pageErrors, []);
  assert.deepEqual(await page.cspViolations(), []);
  await page.context().close();
});

test("a pushed session is found from the search box and opens at the matching message", async () => {
  // Indexing runs in the background after the push is answered: wait for it, boundedly.
  const deadline = Date.now() + 30000;
  for (;;) {
    const found = await server.api("GET", "/v1/search?q=" + WORD);
    if (found.results.length && found.complete) break;
    assert.ok(Date.now() < deadline, "the pushed session was not indexed within 30 s: " + JSON.stringify(found));
    await sleep(100);
  }
  const page = await openPage(browser, server, { token: server.adminToken });
  await page.locator("#sessions-table").waitFor();
  await page.getByRole("searchbox", { name: "Search transcripts" }).fill(WORD.slice(0, 7));
  const result = page.locator("#search-results .result");
  await result.waitFor({ timeout: 10000 });
  assert.equal(await result.count(), 1);
  const marks = await result.locator(".snippet mark").allInnerTexts();
  assert.ok(marks.length >= 1 && marks.every((m) => m.toLowerCase().startsWith(WORD.slice(0, 7))), JSON.stringify(marks));

  const href = await result.locator(".result-title").getAttribute("href");
  const m = Number(new URL("http://x/" + href.slice(1)).searchParams.get("m"));
  await result.locator(".result-title").click();
  const target = page.locator(`#session-page li.msg.target[data-index="${m}"]`);
  await target.waitFor({ timeout: 10000 });
  assert.match(await target.innerText(), new RegExp(`The ${WORD} scheduler runs it`));
  assert.deepEqual(await target.locator("mark").allInnerTexts(), [WORD]);
  assert.match(await target.locator("pre.code").innerText(), /runStep\(21\);/);
  const box = await target.boundingBox();
  assert.ok(box && box.y < 900 && box.y + box.height > 0, "the message is on screen");
  await screenshot(page, "search-live-target", { fullPage: false });
  assert.deepEqual(page.watch.pageErrors, []);
  assert.deepEqual(await page.cspViolations(), []);
  await page.context().close();
});
