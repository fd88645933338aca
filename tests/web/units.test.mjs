// The skills views in a real browser: the unit list with its scope tabs and filter, the
// routes, a unit's detail (its main Markdown file, files, bundle card and history), and
// changing units from the page: rollback, delete, and editing the main Markdown file,
// including a concurrent publish and an org unit without an admin token.

import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openPage, screenshot, Server, sha256, unitPath, WIDTHS } from "./harness.mjs";

let server;
let browser;
let memberToken;
before(async () => {
  [server, browser] = await Promise.all([Server.start(), launchBrowser()]);
  memberToken = await server.createToken("member");
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

const REVIEW_V1 = "---\nname: review\ndescription: First draft\n---\n# Review\n";
const REVIEW_V2 = [
  "---",
  "name: review",
  "description: Review a pull request",
  "allowed-tools: Read",
  "---",
  "# Review",
  "",
  "Steps below.",
  "## Checklist",
  "#not-a-heading",
  "---",
  "  indented: not a key",
  "",
].join("\n");
const PDF = "---\nname: pdf\ndescription: Reads PDFs <img src=x onerror=alert(3)> </script><script>alert(4)</script>\n---\n# PDF\n";

const units = {
  review: { scope: "user", agent: "claude", name: "review" },
  pdf: { scope: "user", agent: "claude", name: "skills/pdf" },
  rules: { scope: "project", agent: "claude", name: "CLAUDE.md", project: "github.com/acme/app" },
  org: { scope: "org", agent: "claude", name: "style-guide" },
  tools: { scope: "user", agent: "codex", name: "tools" },
  deploy: { scope: "user", agent: "claude", name: "deploy" },
};
const hashOf = (u, edit = false) => "#/skills/" + (edit ? "edit/" : "") + `${u.scope}/${u.agent}/${u.name}` +
  (u.project ? "?project=" + encodeURIComponent(u.project) : "");
const head = (u) => server.api("GET", unitPath(u));

async function go(page, hash) {
  await page.evaluate((h) => { location.hash = h; }, hash);
}
const listRows = (page) => page.locator("#units-table tbody tr");
async function assertNothingRan(page) {
  assert.deepEqual(page.watch.dialogs.filter((d) => d.type !== "confirm"), [], "no dialog may open");
  assert.deepEqual(page.watch.pageErrors, [], "no script error");
  assert.deepEqual(page.watch.consoleErrors.filter((e) => !/status of 40[349]/.test(e)), [], "no console error");
  assert.deepEqual(await page.cspViolations(), [], "no content security policy violation");
}

describe("an empty server", () => {
  test("shows how to push skills, and the note on org scope and what is never synced", async () => {
    const page = await openPage(browser, server, { token: server.adminToken, hash: "#/skills" });
    await page.getByRole("heading", { name: "No skills yet" }).waitFor();
    assert.equal(await page.getByRole("heading", { level: 1 }).innerText(), "Skills");
    assert.ok(await page.getByText("Skills, agents, commands and CLAUDE.md synced to this server — by scope.").isVisible());
    assert.equal(await page.getByRole("group", { name: "Push from a machine" }).locator("code").innerText(), "kavel push --skills");
    assert.ok(await page.getByText("--scope org", { exact: true }).isVisible());
    assert.ok(await page.getByText(/never synced/).isVisible());
    assert.equal(await page.getByRole("searchbox").count(), 0, "no filter without the list");
    await page.context().close();
  });
});

describe("with units", () => {
  before(async () => {
    await server.pushUnit({ ...units.review, parent: 0, author: "ann", files: { "SKILL.md": REVIEW_V1 } });
    await server.pushUnit({
      ...units.review, parent: 1, author: "ann",
      files: { "SKILL.md": REVIEW_V2, "scripts/run.sh": { text: "#!/bin/sh\necho hi\n", mode: 493 }, "notes.txt": { text: "n", mode: 436 } },
    });
    await server.pushUnit({ ...units.pdf, parent: 0, author: "bob", files: { "SKILL.md": PDF } });
    await server.pushUnit({ ...units.rules, parent: 0, author: "cy", files: { "CLAUDE.md": "# Team rules\n" } });
    await server.pushUnit({ ...units.org, parent: 0, files: { "SKILL.md": "---\nname: style-guide\ndescription: House style\n---\n" } });
    await server.pushUnit({ ...units.tools, parent: 0, author: "ann", files: { "tool.py": "print(1)\n", "config.json": "{}\n" } });
    await server.pushUnit({ ...units.deploy, parent: 0, author: "dee", files: { "a.txt": "a", "Deploy.MARKDOWN": "# Deploy\n" } });
  });

  describe("the unit list", () => {
    test("scope tabs show their counts and select the units of their scope", async () => {
      const page = await openPage(browser, server, { token: server.adminToken, hash: "#/skills" });
      await page.locator("#units-table").waitFor();
      const tabs = page.getByRole("group", { name: "Scope" }).getByRole("button");
      assert.deepEqual((await tabs.allInnerTexts()).map((t) => t.replace(/\s+/g, " ")), ["All 6", "Org 1", "User 4", "Project 1"]);
      const cases = [["Org", ["style-guide"]], ["Project", ["CLAUDE.md"]], ["User", ["deploy", "pdf", "review", "tools"]], ["All", null]];
      for (const [tab, names] of cases) {
        await page.getByRole("button", { name: new RegExp(`^${tab} \\d+$`) }).click();
        assert.equal(await page.getByRole("button", { name: new RegExp(`^${tab} \\d+$`) }).getAttribute("aria-pressed"), "true");
        const shown = await listRows(page).locator("a").allInnerTexts();
        if (names) assert.deepEqual(shown.sort(), names, tab);
        else assert.equal(shown.length, 6);
      }
      assert.equal(await page.getByRole("link", { name: "Skills" }).getAttribute("aria-current"), "page");
      assert.ok(await page.getByText("Org skills are pushed by admins and pulled by every member with", { exact: false }).isVisible());
      for (const width of WIDTHS) {
        await page.setViewportSize({ width, height: 900 });
        await screenshot(page, "skills");
      }
      await page.context().close();
    });

    test("rows show name, description, scope, agent, project, version and who updated it when", async () => {
      const page = await openPage(browser, server, { token: server.adminToken, hash: "#/skills" });
      await page.locator("#units-table").waitFor();
      const cells = async (name) => (await listRows(page).filter({ has: page.getByRole("link", { name, exact: true }) })
        .locator("td").allInnerTexts()).map((t) => t.replace(/\s*\n\s*/g, " | "));
      assert.deepEqual(await cells("review"), ["review | Review a pull request", "user", "claude", "—", "v2", "ann · just now"]);
      assert.deepEqual(await cells("CLAUDE.md"), ["CLAUDE.md | Global instructions", "project", "claude", "app", "v1", "cy · just now"]);
      assert.deepEqual(await cells("style-guide"), ["style-guide | House style", "org", "claude", "—", "v1", "env-admin · just now"]);
      assert.equal(await listRows(page).filter({ hasText: "CLAUDE.md" }).locator("td").nth(3).getAttribute("title"), "github.com/acme/app");
      assert.equal(await listRows(page).filter({ hasText: "style-guide" }).locator(".badge.org").count(), 1, "org is set apart");
      await page.getByRole("link", { name: "review", exact: true }).click();
      await page.waitForFunction(() => location.hash === "#/skills/user/claude/review");
      await page.getByRole("heading", { level: 1, name: "review" }).waitFor();
      await page.context().close();
    });

    test("the filter matches name, agent, project, author and skill descriptions, in any case", async () => {
      const page = await openPage(browser, server, { token: server.adminToken, hash: "#/skills" });
      const filter = page.getByRole("searchbox", { name: "Filter skills" });
      await filter.waitFor();
      assert.equal(await filter.getAttribute("placeholder"), "Filter by name, agent, project…");
      const cases = [
        ["skills/PDF", ["pdf"]],
        ["codex", ["tools"]],
        ["ACME", ["CLAUDE.md"]],
        [" ann ", ["review", "tools"]],
        ["pull request", ["review"]],
        ["house", ["style-guide"]],
      ];
      for (const [text, names] of cases) {
        await filter.fill(text);
        assert.deepEqual((await listRows(page).locator("a").allInnerTexts()).sort(), names, text);
      }
      await filter.fill("nothing-here");
      assert.deepEqual(await listRows(page).allInnerTexts(), ["No skills match “nothing-here”."]);
      await filter.fill("codex");
      await page.getByRole("button", { name: /^Org \d+$/ }).click();
      assert.deepEqual(await listRows(page).allInnerTexts(), ["No skills match “codex”."]);
      await page.context().close();
    });

    test("routes: a unit route opens its detail, with the name's pieces and the project; a short one shows the list", async () => {
      const page = await openPage(browser, server, { token: server.adminToken, hash: "#/skills" });
      await page.locator("#units-table").waitFor();
      const cases = [
        ["#/skills/user/claude/skills/pdf", "pdf", "Skills / user / claude / skills"],
        ["#/skills/project/claude/CLAUDE.md?project=github.com%2Facme%2Fapp", "CLAUDE.md", "Skills / project / claude"],
        ["#/skills/user/claude", null],
        ["#/skills/edit/user/claude", null],
        ["#/skills/user/claude/review", "review", "Skills / user / claude"],
      ];
      for (const [hash, title, crumbs] of cases) {
        await go(page, hash);
        if (title === null) {
          await page.locator("#units-table").waitFor();
          assert.equal(await page.getByRole("heading", { level: 1 }).innerText(), "Skills", hash);
          continue;
        }
        await page.getByRole("heading", { level: 1, name: title, exact: true }).waitFor();
        await page.getByRole("heading", { name: "Bundle" }).waitFor();
        assert.equal((await page.getByRole("navigation", { name: "Breadcrumb" }).locator("li").allInnerTexts()).join(" / "), crumbs, hash);
      }
      await go(page, hashOf(units.rules));
      await page.getByRole("heading", { level: 1, name: "CLAUDE.md" }).waitFor();
      await page.getByText("github.com/acme/app", { exact: true }).waitFor();
      await page.context().close();
    });
  });

  describe("a unit's detail", () => {
    test("shows the main Markdown file as text with front matter keys and headings marked", async () => {
      const page = await openPage(browser, server, { token: server.adminToken, hash: hashOf(units.review) });
      const plate = page.locator(".plate pre");
      await plate.waitFor();
      assert.equal((await plate.innerText()).trimEnd(), REVIEW_V2.trimEnd());
      assert.deepEqual(await plate.locator(".key").allInnerTexts(), ["name:", "description:", "allowed-tools:"]);
      assert.deepEqual(await plate.locator(".heading").allInnerTexts(), ["# Review", "## Checklist"]);
      assert.deepEqual(await plate.locator(".fence").allInnerTexts(), ["---", "---"]);
      assert.ok((await page.locator(".plate-head").innerText()).includes("SKILL.md"));
      assert.ok((await page.locator(".plate-head").innerText()).includes("v2"));
      assert.equal(await page.locator("#skills-page .page-head .sub").innerText(), "Review a pull request");
      for (const width of WIDTHS) {
        await page.setViewportSize({ width, height: 900 });
        await screenshot(page, "skill-detail");
      }
      await page.context().close();
    });

    test("lists files with size and mode, the bundle card, the history and the pull command", async () => {
      const page = await openPage(browser, server, { token: server.adminToken, hash: hashOf(units.review) });
      await page.locator("#files-table").waitFor();
      const files = await page.locator("#files-table tbody tr").evaluateAll((rows) =>
        rows.map((r) => [...r.cells].map((c) => c.textContent)));
      assert.deepEqual(files, [["SKILL.md", `${REVIEW_V2.length} B`, "644"], ["notes.txt", "1 B", "644"], ["scripts/run.sh", "18 B", "755"]]);
      const card = (await page.getByRole("region", { name: "Bundle" }).locator("dl").innerText()).split("\n").filter(Boolean);
      const total = REVIEW_V2.length + 1 + 18;
      assert.deepEqual(card, ["Scope", "user", "Agent", "claude", "Head", `v2 · 3 files · ${total} B`, "Author", "ann · laptop"]);
      const history = (await page.getByRole("region", { name: "History" }).locator("li").allInnerTexts()).map((t) => t.replace(/\s+/g, " "));
      assert.deepEqual(history, ["v2 head ann · laptop just now", "v1 ann · laptop just now"]);
      assert.equal(await page.getByRole("group", { name: "Pull on a machine" }).locator("code").innerText(), "kavel pull --skills");
      await page.getByRole("group", { name: "Pull on a machine" }).getByRole("button", { name: "Copy" }).click();
      await page.getByRole("button", { name: "Copied" }).waitFor();
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "kavel pull --skills");
      await go(page, hashOf(units.org));
      await page.getByRole("heading", { level: 1, name: "style-guide" }).waitFor();
      assert.equal(await page.getByRole("group", { name: "Pull on a machine" }).locator("code").innerText(), "kavel pull --skills --scope org");
      await page.context().close();
    });

    test("a unit with one version offers no rollback; its description with markup stays text", async () => {
      const page = await openPage(browser, server, { token: server.adminToken, hash: hashOf(units.pdf) });
      await page.getByRole("button", { name: "Delete" }).waitFor();
      assert.equal(await page.getByRole("button", { name: /^Rollback/ }).count(), 0);
      assert.equal(await page.getByRole("link", { name: "Edit SKILL.md" }).count(), 1);
      const description = "Reads PDFs <img src=x onerror=alert(3)> </script><script>alert(4)</script>";
      assert.equal(await page.locator("#skills-page .page-head .sub").innerText(), description);
      await page.locator(".plate pre").waitFor();
      await go(page, "#/skills");
      await page.locator("#units-table").waitFor();
      assert.ok((await listRows(page).allInnerTexts()).some((t) => t.includes(description)));
      assert.equal(await page.locator("main img, main script").count(), 0);
      await page.waitForTimeout(200); // give an injected handler time to fire, were there one
      await assertNothingRan(page);
      await page.context().close();
    });

    test("the main file is SKILL.md, else the first .md or .markdown in any case; without one there is nothing to edit", async () => {
      const page = await openPage(browser, server, { token: server.adminToken, hash: hashOf(units.deploy) });
      await page.getByRole("link", { name: "Edit Deploy.MARKDOWN" }).waitFor();
      assert.equal((await page.locator(".plate pre").innerText()).trimEnd(), "# Deploy");

      await go(page, hashOf(units.tools));
      await page.locator("#files-table").waitFor();
      assert.equal(await page.locator(".plate").count(), 0);
      assert.equal(await page.getByRole("link", { name: /^Edit/ }).count(), 0);
      await go(page, hashOf(units.tools, true));
      await page.getByText("No markdown file in this bundle to edit.", { exact: true }).waitFor();
      await page.context().close();
    });

    test("a unit deleted meanwhile, or never pushed, no longer exists on the server", async () => {
      const gone = { scope: "user", agent: "claude", name: "gone" };
      await server.pushUnit({ ...gone, parent: 0, files: { "SKILL.md": "# gone\n" } });
      const page = await openPage(browser, server, { token: server.adminToken, hash: hashOf(gone) });
      await page.getByRole("heading", { name: "Bundle" }).waitFor();
      await server.api("DELETE", unitPath(gone));
      for (const hash of [hashOf(gone), hashOf(gone, true), "#/skills/user/claude/never/pushed"]) {
        await go(page, "#/skills");
        await page.locator("#units-table").waitFor();
        await go(page, hash);
        await page.getByText("This skill no longer exists on the server.", { exact: true }).waitFor();
        assert.ok(await page.getByRole("button", { name: "Try again" }).isVisible(), hash);
      }
      await page.context().close();
    });
  });

  describe("changing a unit", () => {
    test("rollback asks first, then publishes the previous version's files as the next version", async () => {
      const page = await openPage(browser, server, { token: server.adminToken, hash: hashOf(units.review) });
      const before = await head(units.review);
      const previous = (await server.api("GET", unitPath(units.review, { version: String(before.version - 1) })));
      const button = page.getByRole("button", { name: `Rollback to v${previous.version}` });
      await button.waitFor();

      page.watch.expectDialogs.push(false);
      await button.click();
      await page.waitForTimeout(200);
      assert.equal((await head(units.review)).version, before.version, "a dismissed rollback changes nothing");

      page.watch.expectDialogs.push(true);
      await button.click();
      await page.getByText(`v${before.version + 1} · ${previous.files.length} file`, { exact: false }).waitFor();
      const msg = page.watch.dialogs.at(-1).message;
      for (const part of [`v${previous.version}`, `v${before.version + 1}`, "stays in history"]) assert.ok(msg.includes(part), msg);
      const after = await head(units.review);
      assert.equal(after.version, before.version + 1);
      assert.equal(after.parent, before.version);
      assert.equal(after.host, "web");
      assert.deepEqual(after.files, previous.files);
      assert.equal((await page.locator(".plate pre").innerText()).trimEnd(), REVIEW_V1.trimEnd());
      await page.context().close();
    });

    test("a rollback refused by the server shows the banner and leaves the buttons usable", async () => {
      const page = await openPage(browser, server, { token: server.adminToken, hash: hashOf(units.review) });
      const button = page.getByRole("button", { name: /^Rollback to v\d+$/ });
      await button.waitFor();
      const current = await head(units.review);
      await server.pushUnit({ ...units.review, parent: current.version, files: { "SKILL.md": REVIEW_V2 } });
      page.watch.expectDialogs.push(true);
      await button.click();
      const banner = page.getByRole("alert").filter({ hasText: "That didn’t work." });
      await banner.waitFor();
      assert.match(await banner.innerText(), new RegExp(`current head is version ${current.version + 1}, bundle parent is ${current.version}`));
      assert.equal(await button.isEnabled(), true);
      assert.equal(await page.getByRole("button", { name: "Delete" }).isEnabled(), true);
      await page.context().close();
    });

    test("edit and save with Ctrl+S publishes the next version with the new text", async () => {
      const page = await openPage(browser, server, { token: server.adminToken, hash: hashOf(units.pdf) });
      await page.getByRole("link", { name: "Edit SKILL.md" }).click();
      await page.getByRole("heading", { level: 1, name: "Edit SKILL.md" }).waitFor();
      assert.equal(await page.evaluate(() => location.hash), hashOf(units.pdf, true));
      const save = page.getByRole("button", { name: "Save as v2" });
      assert.equal(await save.isDisabled(), true, "nothing to save before an edit");
      const heads = await page.getByRole("note").innerText();
      assert.ok(heads.startsWith("Heads up.") && heads.includes("bob") && heads.includes("laptop"), heads);
      const area = page.getByRole("textbox", { name: "SKILL.md" });
      assert.equal(await area.inputValue(), PDF);
      for (const width of WIDTHS) {
        await page.setViewportSize({ width, height: 900 });
        await screenshot(page, "skill-editor");
      }
      await area.press("End");
      await area.press("Control+End");
      await area.pressSequentially("Now with tables. ✓\n");
      assert.equal(await save.isEnabled(), true);
      await area.press("Control+s");
      await page.waitForFunction((h) => location.hash === h, hashOf(units.pdf));
      await page.locator(".plate pre").waitFor();
      const text = PDF + "Now with tables. ✓\n";
      assert.equal((await page.locator(".plate pre").innerText()).trimEnd(), text.trimEnd());
      const stored = await head(units.pdf);
      const bytes = new TextEncoder().encode(text);
      assert.equal(stored.version, 2);
      assert.equal(stored.parent, 1);
      assert.equal(stored.host, "web");
      assert.deepEqual(stored.files, [{ path: "SKILL.md", sha256: sha256(bytes), size: bytes.length, mode: 420 }]);
      assert.deepEqual(await server.api("GET", "/v1/blobs/" + sha256(bytes)), bytes);
      await page.context().close();
    });

    test("saving after someone else published shows the stale banner; reloading bases the edit on the new head", async () => {
      const page = await openPage(browser, server, { token: server.adminToken, hash: hashOf(units.deploy, true) });
      const area = page.getByRole("textbox", { name: "Deploy.MARKDOWN" });
      await area.waitFor();
      const base = (await head(units.deploy)).version;
      await server.pushUnit({ ...units.deploy, parent: base, files: { "a.txt": "a", "Deploy.MARKDOWN": "# Deploy v2\n" } });
      await area.fill("# Deploy, edited\n");
      await page.getByRole("button", { name: `Save as v${base + 1}` }).click();
      const banner = page.getByRole("alert").filter({ hasText: "Someone published first." });
      await banner.waitFor();
      const text = await banner.innerText();
      assert.ok(text.includes(`v${base + 1}`) && text.includes(`based on v${base}`), text);
      await area.fill("# Deploy, edited again\n");
      assert.equal(await page.getByRole("button", { name: `Save as v${base + 1}` }).isDisabled(), true, "saving stays off");
      for (const width of WIDTHS) {
        await page.setViewportSize({ width, height: 900 });
        await screenshot(page, "skill-editor-stale");
      }
      await page.getByRole("button", { name: "Reload editor" }).click();
      await page.getByRole("button", { name: `Save as v${base + 2}` }).waitFor();
      assert.equal(await area.inputValue(), "# Deploy v2\n");
      await page.context().close();
    });

    test("an org unit cannot be published or deleted without an admin token", async () => {
      const page = await openPage(browser, server, { token: memberToken, hash: hashOf(units.org, true) });
      const area = page.getByRole("textbox", { name: "SKILL.md" });
      await area.waitFor();
      await area.fill("changed\n");
      await page.getByRole("button", { name: "Save as v2" }).click();
      await page.getByText("Only org admins can publish org-scoped skills.", { exact: true }).waitFor();
      assert.equal(await page.getByRole("button", { name: "Save as v2" }).isEnabled(), true);

      await go(page, hashOf(units.org));
      page.watch.expectDialogs.push(true);
      await page.getByRole("button", { name: "Delete" }).click();
      const banner = page.getByRole("alert").filter({ hasText: "That didn’t work." });
      await banner.waitFor();
      assert.ok((await banner.innerText()).includes("org scope requires an admin token"));
      assert.equal((await head(units.org)).version, 1);
      await page.context().close();
    });

    test("delete asks first, then removes the unit and returns to the list", async () => {
      const page = await openPage(browser, server, { token: server.adminToken, hash: hashOf(units.org) });
      const del = page.getByRole("button", { name: "Delete" });
      await del.waitFor();
      page.watch.expectDialogs.push(false);
      await del.click();
      await page.waitForTimeout(200);
      assert.equal((await head(units.org)).version, 1, "a dismissed delete changes nothing");

      page.watch.expectDialogs.push(true);
      await del.click();
      await page.waitForFunction(() => location.hash === "#/skills");
      await page.locator("#units-table").waitFor();
      const msg = page.watch.dialogs.at(-1).message;
      for (const part of ["style-guide", "1 version", "local copies"]) assert.ok(msg.includes(part), msg);
      const res = await server.api("GET", unitPath(units.org), { raw: true });
      assert.equal(res.status, 404);
      await page.getByRole("button", { name: /^Org 0$/ }).click();
      assert.deepEqual(await listRows(page).allInnerTexts(), ["No skills in the org scope."]);
      await page.context().close();
    });
  });
});
