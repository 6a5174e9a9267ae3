// Tests of one file share a browser, and nothing one test leaves in its page
// or its context reaches the next: stored settings, listeners, the clock,
// storage, cookies, permissions, scripts, dialog answers and the logs.
import type { Browser } from "playwright-core";
import { afterEach, describe, expect, it } from "vitest";

import { openApp, settingsReady, writes, type AppSession } from "../kit/app";

let session: AppSession | null = null;
afterEach(async () => {
  await session?.close();
  session = null;
});

type Probe = { __VOCARIN_IPC__: { registerCallback(fn: () => void, once: boolean): number; invoke(c: string, a: unknown): Promise<unknown> } };

const vad = (s: AppSession) => s.page.getAttribute("#setting-vad_enabled", "aria-checked");
const pageState = (s: AppSession) =>
  s.page.evaluate(async () => ({
    storage: localStorage.getItem("probe"),
    cookie: document.cookie,
    leaked: (window as unknown as { leaked?: boolean }).leaked ?? false,
    now: Date.now(),
    clipboard: (await navigator.permissions.query({ name: "clipboard-read" as PermissionName })).state,
  }));
const start = Date.parse("2026-03-14T12:00:00+03:00");

describe("sessions of one file", () => {
  let first: Browser | null = null;

  it("a test changes what its page and its context keep", async () => {
    const s = (session = await openApp());
    first = s.browser;
    await settingsReady(s);
    await s.page.click("#setting-vad_enabled");
    await expect.poll(() => vad(s)).toBe("false");
    await s.page.evaluate(() => {
      localStorage.setItem("probe", "1");
      document.cookie = "probe=1";
    });
    await s.context.addInitScript(() => ((window as unknown as { leaked: boolean }).leaked = true));
    await s.context.clearPermissions();
    await s.page.reload();
    await settingsReady(s);
    await s.page.clock.setSystemTime(new Date("2031-01-01T00:00:00Z"));
    await s.page.evaluate(async () => {
      const ipc = (window as unknown as Probe).__VOCARIN_IPC__;
      await ipc.invoke("event:listen", { event: "probe-event", target: { kind: "Any" }, handler: ipc.registerCallback(() => {}, false) });
    });
    s.dialogAnswer.accept = false;
    expect(await s.page.evaluate(() => confirm("Удалить?"))).toBe(false);

    const state = await pageState(s);
    expect(state).toMatchObject({ storage: "1", cookie: "probe=1", leaked: true });
    expect(state.clipboard).not.toBe("granted");
    expect(state.now).toBeGreaterThanOrEqual(Date.parse("2031-01-01T00:00:00Z"));
    expect(await s.bridge.listeners("probe-event")).toHaveLength(1);
    expect(await vad(s)).toBe("false");
    expect(s.dialogs).toHaveLength(1);
    expect(writes(s)).toHaveLength(1);
  });

  it("the next test of the file sees none of it, in the same browser", async () => {
    const s = (session = await openApp());
    expect(first, "runs after the test before it").not.toBeNull();
    expect(s.browser).toBe(first);
    expect(s.browser.isConnected()).toBe(true);
    expect(s.browser.contexts()).toHaveLength(1);
    expect(s.browser.contexts()[0]).toBe(s.context);
    await settingsReady(s);

    expect(await vad(s)).toBe("true");
    const state = await pageState(s);
    expect(state).toMatchObject({ storage: null, cookie: "", leaked: false, clipboard: "granted" });
    expect(state.now - start).toBeGreaterThanOrEqual(0);
    expect(state.now - start).toBeLessThan(60_000);
    expect(await s.bridge.listeners("probe-event")).toEqual([]);
    expect(s.dialogAnswer.accept).toBe(true);
    expect(s.dialogs).toEqual([]);
    expect(writes(s)).toEqual([]);
    expect(s.consoleErrors).toEqual([]);
  });
});
