// Searching transcripts and reading one in the page: the search box above the sessions
// table, the results with their marked words, the transcript view with its paging, folding
// and marking, and server text that must stay text. The sessions come from a real server;
// the search and messages answers are fixtures served in place of the server's own, so that
// each case controls exactly what the page gets (a 50,000-message session among them).

import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openPage, screenshot, Server, WIDTHS } from "./harness.mjs";

let server;
let browser;
const sessions = {};
const transcripts = {}; // session id -> { total, message(i) }

const BIG = 50000;
const LONG_LINES = 80;

function messageOf(i, text, extra = {}) {
  return { index: i, role: i % 2 ? "assistant" : "user", time: new Date(Date.UTC(2026, 0, 2, 3, 4, i % 60)).toISOString(), text, tool: "", truncated: false, ...extra };
}

before(async () => {
  [server, browser] = await Promise.all([Server.start(), launchBrowser()]);
  const seed = [
    ["oauth", { agent: "claude", host: "laptop", project: "/home/ann/api", title: "Fix the OAuth refresh" }],
    ["big", { agent: "codex", host: "build", project: "/srv/mono", title: "A very long session" }],
    ["markup", { agent: "gemini", host: "desk", project: "/home/ann/web", title: "Markup in messages" }],
  ];
  for (const [name, meta] of seed) {
    sessions[name] = await server.pushSession({ key: `${meta.agent}|${meta.host}|${meta.project}|${name}`, session_id: name, ...meta });
  }
  transcripts[sessions.oauth.id] = {
    total: 450,
    message: (i) => messageOf(i, i === 321
      ? "The token expired, so we fixed the OAuth refresh in `refreshToken()`:\n```ts\nawait refreshOAuthToken(client); // noauth\n```\nDone."
      : `Step ${i} of the work.`),
  };
  transcripts[sessions.big.id] = {
    total: BIG,
    message: (i) => i % 10 === 9
      ? messageOf(i, `ls -la /work/${i}\ntotal ${i}`, { role: "assistant", tool: "Bash" })
      : messageOf(i, `Message ${i} of the long session.`),
  };
  const long = Array.from({ length: LONG_LINES }, (_, i) => `line ${i + 1} of a long answer`).join("\n");
  const markup = [
    messageOf(0, "<script>window.__ran = 1</script> please look at <img src=x onerror=\"window.__ran = 2\">"),
    messageOf(1, "Here is the page:\n```html\n<script>window.__ran = 3</script>\n<b>bold</b>\n```\nand `<i>inline</i>` too."),
    messageOf(2, "<script>document.title = 'pwned'</script>\nline two", { role: "tool", tool: "Read" }),
    messageOf(3, long),
    messageOf(4, "You are a coding agent.", { role: "system" }),
    messageOf(5, "x".repeat(100) + " cut here", { truncated: true }),
  ];
  transcripts[sessions.markup.id] = { total: markup.length, message: (i) => markup[i] };
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

// Serves the messages of the fixture transcripts as the server would, and records every
// request; an unknown id answers 404 as the server does.
async function serveTranscripts(page) {
  const asked = [];
  await page.route((u) => /^\/v1\/sessions\/[^/]+\/messages$/.test(u.pathname), async (route) => {
    const u = new URL(route.request().url());
    const id = decodeURIComponent(u.pathname.split("/")[3]);
    const offset = Number(u.searchParams.get("offset") || 0);
    const limit = Math.min(Number(u.searchParams.get("limit") || 200), 1000);
    asked.push({ id, offset, limit });
    const t = transcripts[id];
    if (!t) return route.fulfill({ status: 404, contentType: "application/json", body: JSON.stringify({ error: "no such session" }) });
    const session = Object.values(sessions).find((s) => s.id === id);
    const messages = [];
    for (let i = offset; i < Math.min(t.total, offset + limit); i++) messages.push(t.message(i));
    await route.fulfill({ contentType: "application/json", body: JSON.stringify({ session, total: t.total, messages }) });
  });
  return asked;
}

// Answers searches from a table of query -> body (a function of the request's parameters),
// recording each request's parameters.
async function serveSearch(page, answer) {
  const asked = [];
  await page.route((u) => u.pathname === "/v1/search", async (route) => {
    const params = Object.fromEntries(new URL(route.request().url()).searchParams);
    asked.push(params);
    const { status = 200, body } = answer(params);
    await route.fulfill({ status, contentType: "application/json", body: JSON.stringify(body) });
  });
  return asked;
}

const oauthResult = () => ({
  session: sessions.oauth, matches: 3, message: 321, role: "assistant", time: "2026-01-02T03:04:21Z",
  // The emoji is one code point but two UTF-16 units: offsets counted in units would mark
  // "Auth " and "efresh" instead.
  snippet: "🙂 we fixed the OAuth refresh in refreshToken()",
  highlights: [[15, 20], [21, 28]],
});
const searchAnswers = (params) => {
  if (params.q.includes("toolong")) return { status: 400, body: { error: "query too long: at most 1000 characters" } };
  if (params.q.startsWith("oauth")) return { body: { results: [oauthResult()], total: 1, complete: true } };
  return { body: { results: [], total: 0, complete: false } };
};

async function assertNothingRan(page) {
  assert.deepEqual(page.watch.dialogs, [], "no dialog may open");
  assert.deepEqual(page.watch.pageErrors, [], "no script error");
  assert.deepEqual(page.watch.consoleErrors, [], "no console error");
  assert.deepEqual(await page.cspViolations(), [], "no content security policy violation");
}
const inView = (locator) => locator.evaluate((el) => {
  const r = el.getBoundingClientRect();
  return r.bottom > 0 && r.top < window.innerHeight;
});

describe("search", () => {
  test("typing searches once the typing pauses; results replace the table with the words marked; Escape brings the table back", async () => {
    const page = await openPage(browser, server, { token: server.adminToken });
    const asked = await serveSearch(page, searchAnswers);
    await page.locator("#sessions-table").waitFor();
    const box = page.getByRole("searchbox", { name: "Search transcripts" });
    const query = "oauth refre";
    // The page's timers run on a clock the test moves, so that the pause is certain.
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 1000);
    await box.pressSequentially(query);
    await page.clock.runFor(100);
    assert.deepEqual(asked, [], "no search while typing");
    await page.clock.runFor(400);
    const result = page.locator("#search-results .result");
    await result.waitFor();
    assert.deepEqual(asked, [{ q: query, limit: "20", sort: "relevance" }], "one search after the pause");
    assert.equal(await page.locator("#sessions-table").isVisible(), false, "the results take the table's place");
    assert.equal(await page.getByRole("searchbox", { name: "Filter sessions" }).isVisible(), false);
    assert.deepEqual(await result.locator("mark").allInnerTexts(), ["OAuth", "refresh"]);
    assert.equal(await result.locator(".snippet").textContent(), "assistant🙂 we fixed the OAuth refresh in refreshToken()");
    assert.match(await result.innerText(), /Fix the OAuth refresh/);
    assert.match(await result.innerText(), /3 matching messages/);
    assert.match(await page.locator("#search-results .search-status").innerText(), /^1 session matches “oauth refre”\.$/);
    // The query is in the address, so the results survive a reload.
    assert.equal(new URL(page.url()).hash, "#/?q=oauth%20refre");
    for (const width of WIDTHS) {
      await page.setViewportSize({ width, height: 700 });
      await screenshot(page, "search-results");
    }

    await box.press("Escape");
    await page.locator("#sessions-table").waitFor();
    assert.equal(await box.inputValue(), "");
    assert.equal(await page.locator("#search-results").isVisible(), false);
    assert.equal(new URL(page.url()).hash, "#/");
    await assertNothingRan(page);
    await page.context().close();
  });

  test("a query too short is not sent, a refused one shows the server's reason, an empty result says so", async () => {
    const page = await openPage(browser, server, { token: server.adminToken });
    const asked = await serveSearch(page, searchAnswers);
    await page.locator("#sessions-table").waitFor();
    const box = page.getByRole("searchbox", { name: "Search transcripts" });
    const status = page.locator("#search-results .search-status");
    const cases = [
      ["a b", "Type at least two letters or digits to search.", 0],
      ["toolong", "query too long: at most 1000 characters", 1],
      ["nothing here", "No transcripts match “nothing here”. Indexing is still under way, so some sessions may be missing.", 1],
    ];
    for (const [q, want, requests] of cases) {
      const before = asked.length;
      await box.fill(q);
      await page.waitForFunction((t) => document.querySelector("#search-results .search-status")?.textContent === t, want, { timeout: 5000 });
      assert.equal(asked.length - before, requests, q);
      assert.equal(await page.locator("#search-results .result").count(), 0, q);
      assert.equal(await status.isVisible(), true, q);
    }
    // The refused query logs its failed request in the console; nothing else may go wrong.
    assert.deepEqual(page.watch.pageErrors, []);
    assert.deepEqual(await page.cspViolations(), []);
    await page.context().close();
  });

  test("more results come a page at a time; the order can be switched to newest first", async () => {
    const page = await openPage(browser, server, { token: server.adminToken });
    const many = Array.from({ length: 25 }, (_, i) => ({
      session: { ...sessions.big, id: `s${i}`, title: `Result ${i}` }, matches: 1, message: i, role: "user",
      time: "", snippet: `deploy number ${i}`, highlights: [[0, 6]],
    }));
    const asked = await serveSearch(page, (p) => {
      const offset = Number(p.offset || 0);
      const list = p.sort === "recent" ? [...many].reverse() : many;
      return { body: { results: list.slice(offset, offset + Number(p.limit)), total: many.length, complete: true } };
    });
    await page.locator("#sessions-table").waitFor();
    await page.getByRole("searchbox", { name: "Search transcripts" }).fill("deploy");
    const titles = page.locator("#search-results .result-title");
    await titles.first().waitFor();
    assert.equal(await titles.count(), 20);
    assert.match(await page.locator("#search-results .more").innerText(), /^Showing 20 of 25/);
    await page.getByRole("button", { name: "Show more results" }).click();
    await page.locator("#search-results .result-title", { hasText: "Result 24" }).waitFor();
    assert.equal(await titles.count(), 25);
    assert.equal(await page.getByRole("button", { name: "Show more results" }).count(), 0);
    assert.deepEqual(asked.map((p) => p.offset), [undefined, "20"]);

    await page.getByRole("combobox", { name: "Order of results" }).selectOption("recent");
    await page.waitForFunction(() => document.querySelector("#search-results .result-title")?.textContent === "Result 24");
    assert.equal(asked.at(-1).sort, "recent");
    assert.equal(await titles.count(), 20);
    assert.equal(new URL(page.url()).hash, "#/?q=deploy&sort=recent");
    assert.equal(await titles.first().getAttribute("href"), "#/sessions/s24?m=24&q=deploy");
    await page.context().close();
  });

  test("a result opens its session at the matching message with the words marked; Back and Forward move between them", async () => {
    let asked;
    const page = await openPage(browser, server, {
      token: server.adminToken, hash: "#/?q=oauth%20refre",
      setup: async (p) => { await serveSearch(p, searchAnswers); asked = await serveTranscripts(p); },
    });
    // Opened from the address: the box holds the query and the results are there at once.
    const link = page.locator("#search-results .result-title");
    await link.waitFor();
    assert.equal(await page.getByRole("searchbox", { name: "Search transcripts" }).inputValue(), "oauth refre");
    await link.click();

    const target = page.locator('#session-page li[data-index="321"]');
    await target.waitFor();
    assert.equal(new URL(page.url()).hash, `#/sessions/${sessions.oauth.id}?m=321&q=oauth%20refre`);
    assert.deepEqual(asked[0], { id: sessions.oauth.id, offset: 200, limit: 200 }, "the page holding message 321 comes first");
    assert.equal(await page.getByRole("heading", { level: 1 }).innerText(), "Fix the OAuth refresh");
    assert.ok(await inView(target), "the matching message is on screen");
    assert.match(await target.getAttribute("class"), /\btarget\b/);
    // Every token, or part of an identifier, that a word of the query starts: "refre" in
    // refresh, refreshToken and refreshOAuthToken, and "OAuth" in the last too; not "oauth"
    // inside a word.
    assert.deepEqual(await target.locator("mark").allInnerTexts(), ["OAuth", "refresh", "refresh", "refresh", "OAuth"]);
    assert.deepEqual(await target.locator("pre.code mark").allInnerTexts(), ["refresh", "OAuth"]);
    assert.equal(await page.locator('#session-page li:not([data-index="321"]) mark').count(), 0);
    for (const width of WIDTHS) {
      await page.setViewportSize({ width, height: 800 });
      await target.evaluate((el) => el.scrollIntoView({ block: "center" }));
      await screenshot(page, "transcript-target", { fullPage: false });
    }

    await page.goBack();
    await page.locator("#search-results .result").waitFor();
    assert.equal(await page.locator("#session-page").isVisible(), false);
    await page.goForward();
    await target.waitFor();
    await page.getByRole("link", { name: "Search results" }).click();
    await page.locator("#search-results .result").waitFor();
    await assertNothingRan(page);
    await page.context().close();
  });
});

describe("the transcript view", () => {
  test("a click on a session's row in the table opens its transcript, with roles apart and code in a monospace face", async () => {
    const page = await openPage(browser, server, { token: server.adminToken });
    await serveTranscripts(page);
    const row = page.locator("#sessions-table tbody tr", { hasText: "Fix the OAuth refresh" });
    await row.locator("td").first().click(); // on the row, not on its link
    await page.locator('#session-page li[data-index="0"]').waitFor();
    assert.equal(new URL(page.url()).hash, `#/sessions/${sessions.oauth.id}`);
    assert.equal(await page.locator("#nav-sessions").getAttribute("aria-current"), "page");
    assert.equal(await page.locator("#session-page li.msg").count(), 200);
    assert.equal(await page.locator("#session-page .transcript-range").innerText(), "Messages 1–200 of 450");
    assert.equal(await page.locator("#session-page mark").count(), 0, "nothing is marked without a search");
    const roles = await page.locator("#session-page li.msg").evaluateAll((els) => els.slice(0, 2).map((el) => ({
      role: el.querySelector(".role").textContent, background: getComputedStyle(el).backgroundColor,
    })));
    assert.deepEqual(roles.map((r) => r.role), ["User", "Assistant"]);
    assert.notEqual(roles[0].background, roles[1].background, "user and assistant messages look different");

    // The title link opens it too, and the breadcrumb leads back to the table.
    await page.getByRole("link", { name: "Sessions", exact: true }).first().click();
    await page.locator("#sessions-table").waitFor();
    await page.locator("#sessions-table").getByRole("link", { name: "Fix the OAuth refresh" }).click();
    await page.locator('#session-page li[data-index="0"]').waitFor();
    await page.context().close();
  });

  test("markup in messages is shown as text: code blocks, inline code, tool calls folded, long messages folded", async () => {
    const page = await openPage(browser, server, { token: server.adminToken, hash: "#/sessions/" + sessions.markup.id, setup: serveTranscripts });
    const msg = (i) => page.locator(`#session-page li[data-index="${i}"]`);
    await msg(5).waitFor();
    assert.equal(await page.locator("#session-page script, #session-page img, #session-page b, #session-page i").count(), 0);
    assert.equal(await msg(0).locator(".msg-body").innerText(),
      "<script>window.__ran = 1</script> please look at <img src=x onerror=\"window.__ran = 2\">");

    const code = msg(1).locator("pre.code");
    assert.equal(await code.innerText(), "<script>window.__ran = 3</script>\n<b>bold</b>");
    assert.equal(await code.getAttribute("data-lang"), "html");
    assert.match(await code.evaluate((el) => getComputedStyle(el).fontFamily), /mono/i);
    assert.equal(await msg(1).locator("code.inline").innerText(), "<i>inline</i>");
    assert.deepEqual(await msg(1).locator(".prose").allInnerTexts(), ["Here is the page:", "and <i>inline</i> too."]);

    // A tool call is one line until opened.
    const tool = msg(2).locator("details.tool-call");
    assert.equal(await tool.evaluate((el) => el.open), false);
    assert.deepEqual(await msg(2).locator("summary > span").allTextContents(), ["Tool", "Read", "<script>document.title = 'pwned'</script>", "#3"]);
    const summaryBox = await msg(2).locator("summary").boundingBox();
    const lineHeight = await msg(2).locator("summary").evaluate((el) => parseFloat(getComputedStyle(el).lineHeight) || 20);
    assert.ok(summaryBox.height < lineHeight * 1.8, `one line: ${summaryBox.height}px`);
    await msg(2).locator("summary").click();
    assert.equal(await msg(2).locator(".msg-body").innerText(), "<script>document.title = 'pwned'</script>\nline two");
    assert.equal(await page.title(), "kavel");

    // A long message shows its first lines and unfolds on request.
    const fold = msg(3).getByRole("button", { name: `Show all ${LONG_LINES} lines` });
    assert.doesNotMatch(await msg(3).locator(".msg-body").innerText(), /line 40 of/);
    await fold.click();
    assert.match(await msg(3).locator(".msg-body").innerText(), new RegExp(`line ${LONG_LINES} of a long answer$`));
    await msg(3).getByRole("button", { name: "Show less" }).click();
    assert.doesNotMatch(await msg(3).locator(".msg-body").innerText(), /line 40 of/);

    assert.equal(await msg(4).locator(".role").innerText(), "SYSTEM");
    assert.match(await msg(5).locator(".note").innerText(), /cut this message short/);
    assert.equal(await page.evaluate(() => window.__ran), undefined);
    assert.doesNotMatch(await page.locator("#session-page").innerText(), /null|undefined|NaN/);
    for (const width of WIDTHS) {
      await page.setViewportSize({ width, height: 900 });
      await screenshot(page, "transcript-markup");
    }
    await page.waitForTimeout(200); // give an injected handler time to fire, were there one
    await assertNothingRan(page);
    await page.context().close();
  });

  test(`a ${BIG.toLocaleString("en")}-message session opens with one page and loads more as the reader scrolls either way`, async () => {
    const page = await openPage(browser, server, { token: server.adminToken });
    const asked = await serveTranscripts(page);
    const items = page.locator("#session-page li.msg");
    await page.evaluate((id) => { location.hash = "#/sessions/" + id; }, sessions.big.id);
    await items.first().waitFor();
    assert.deepEqual(asked, [{ id: sessions.big.id, offset: 0, limit: 200 }]);
    assert.equal(await items.count(), 200);
    assert.equal(await page.locator("#session-page .transcript-range").innerText(), "Messages 1–200 of 50,000");
    assert.equal(await page.locator('li[data-index="9"] details.tool-call').count(), 1, "tool calls are folded");

    // Scrolling to the end loads the next page, and the next.
    for (const want of [400, 600]) {
      await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
      await page.locator(`#session-page li[data-index="${want - 1}"]`).waitFor({ timeout: 10000 });
    }
    assert.deepEqual(asked.slice(1, 3).map((a) => a.offset), [200, 400]);

    // Opened at a message far in: the page that holds it, then earlier pages above it
    // while what is on screen stays put.
    await page.evaluate((id) => { location.hash = "#/sessions/" + id + "?m=42123"; }, sessions.big.id);
    const target = page.locator('#session-page li[data-index="42123"]');
    await target.waitFor();
    const far = () => asked.filter((a) => a.offset > 10000);
    assert.deepEqual(far()[0], { id: sessions.big.id, offset: 42000, limit: 200 });
    assert.ok(await inView(target));
    const first = page.locator('#session-page li[data-index="42000"]');
    await page.evaluate(() => window.scrollTo(0, 0));
    const before = await first.evaluate((el) => el.getBoundingClientRect().top);
    await page.locator('#session-page li[data-index="41800"]').waitFor({ timeout: 10000 });
    assert.ok(far().some((a) => a.offset === 41800 && a.limit === 200), JSON.stringify(far()));
    const afterTop = await first.evaluate((el) => el.getBoundingClientRect().top);
    assert.ok(Math.abs(afterTop - before) < 2, `the message read stays in place: ${before} -> ${afterTop}`);
    assert.match(await page.locator("#session-page .transcript-range").innerText(), /^Messages 41,[0-9]{3}–42,200 of 50,000$/);
    await assertNothingRan(page);
    await page.context().close();
  });

  test("an unknown session says so and leads back to the sessions", async () => {
    const page = await openPage(browser, server, { token: server.adminToken, hash: "#/sessions/nope", setup: serveTranscripts });
    await page.getByRole("heading", { name: "Session not found" }).waitFor();
    await page.getByRole("link", { name: "Back to sessions" }).click();
    await page.locator("#sessions-table").waitFor();
    await page.context().close();
  });

  test("without a token the transcript route asks to connect and calls no API", async () => {
    const page = await openPage(browser, server, { hash: "#/sessions/" + sessions.oauth.id + "?m=3" });
    await page.getByRole("heading", { name: "Connect with an access token" }).waitFor();
    assert.deepEqual(page.watch.apiRequests, []);
    await page.context().close();
  });
});
