// The program's content security policy in a browser, as the host answers
// it: the real page loads cleanly; an inline script, another origin's
// script and its stylesheet are refused and reported.
import { afterEach, describe, expect, it } from "vitest";

import { openSession, type Session } from "../kit/browser";

let session: Session | null = null;
afterEach(async () => {
  await session?.close();
  session = null;
});

describe("content security policy", () => {
  it("loads the real page with no violation and no console error", async () => {
    const s = (session = await openSession());
    await s.open("/");
    await s.page.waitForSelector(".app .sidebar .brand-badge");
    expect(await s.page.$eval(".brand-badge", (img) => (img as HTMLImageElement).naturalWidth)).toBe(880);
    expect(await s.page.evaluate(() => isSecureContext)).toBe(true);
    expect(s.violations).toEqual([]);
    expect(s.consoleErrors).toEqual([]);
    await s.screenshot("frame-chromium.png");
  });

  it("refuses an inline script and another origin's script and stylesheet", async () => {
    const s = (session = await openSession({ bridge: false }));
    await s.open("/fixtures/csp-probe.html");
    await s.page.waitForFunction(() => document.readyState === "complete");
    const ran = await s.page.evaluate(() => ({
      inline: (window as unknown as { inlineRan?: boolean }).inlineRan === true,
      other: (window as unknown as { otherScriptRan?: boolean }).otherScriptRan === true,
      color: getComputedStyle(document.getElementById("target")!).color,
    }));
    expect(ran.inline).toBe(false);
    expect(ran.other).toBe(false);
    expect(ran.color).not.toBe("rgb(255, 0, 0)");
    await expect.poll(() => s.violations.length).toBeGreaterThanOrEqual(3);
    const seen = s.violations.map((v) => `${v.directive} ${v.blocked}`);
    expect(seen).toContain("script-src-elem inline");
    expect(seen).toContain("script-src-elem http://other.localhost/probe.js");
    expect(seen).toContain("style-src-elem http://other.localhost/probe.css");
  });
});
