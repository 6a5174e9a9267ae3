// One browser session for a screen test: Debian's Chromium through
// Playwright-core (no downloaded browser), a fresh context with the
// window's Russian locale, Moscow time and size, the dump of the served page
// on its origin, a clock, a dialog answerer, collectors of console errors
// and policy violations, and screenshots into VOCARIN_SCREENSHOT_DIR.
//
// Starting Chromium costs far more than a context, so one browser serves
// every test of a file: it starts before the file's first test and closes
// after its last. Everything a test can change (storage, cookies,
// permissions, routes, the clock, scripts, listeners) belongs to its own
// context, which its session closes.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";
import { afterAll, afterEach, beforeAll } from "vitest";

import { MockBridge } from "./mock-bridge";
import { pageOrigin, serveDump } from "./served";

export interface Violation {
  directive: string;
  blocked: string;
}

export interface DialogSeen {
  type: string;
  message: string;
}

export interface SessionOptions {
  /** Install the mock bridge (default true). */
  bridge?: boolean;
  colorScheme?: "light" | "dark";
  viewport?: { width: number; height: number };
  /** The clock's start (default 2026-03-14 12:00 Moscow time). */
  time?: Date;
}

export interface Session {
  browser: Browser;
  context: BrowserContext;
  page: Page;
  bridge: MockBridge | null;
  /** How the next dialogs are answered: accept (default) or dismiss. */
  dialogAnswer: { accept: boolean };
  dialogs: DialogSeen[];
  consoleErrors: string[];
  violations: Violation[];
  /** Opens a path of the page origin and waits for it to load. */
  open(path?: string): Promise<void>;
  screenshot(name: string): Promise<string>;
  close(): Promise<void>;
}

export const chromiumFlags = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-dev-shm-usage",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

let shared: Promise<Browser> | null = null;

/** The file's browser, started on first use and again if it went away. */
export async function fileBrowser(): Promise<Browser> {
  if (shared) {
    const browser = await shared.catch(() => null);
    if (browser?.isConnected()) return browser;
  }
  const executablePath = process.env.VOCARIN_CHROMIUM;
  if (!executablePath) throw new Error("VOCARIN_CHROMIUM is not set (ctest sets it to Debian's chromium)");
  shared = chromium.launch({ executablePath, headless: true, args: chromiumFlags });
  return shared;
}

async function closeFileBrowser(): Promise<void> {
  const pending = shared;
  shared = null;
  const browser = await pending?.catch(() => null);
  await browser?.close();
}

async function closeContextsLeftOpen(): Promise<void> {
  const browser = await shared?.catch(() => null);
  for (const context of browser?.contexts() ?? []) await context.close();
}

// Registered while the test file imports this module, so the hooks belong
// to that file: the browser starts before its first test (under the hook's
// limit, not that test's), no test's context outlives the test, even one
// its file forgot to close, and the browser ends with the file.
beforeAll(async () => {
  await fileBrowser();
});
afterEach(closeContextsLeftOpen);
afterAll(closeFileBrowser);

export async function openSession(options: SessionOptions = {}): Promise<Session> {
  const browser = await fileBrowser();
  const context = await browser.newContext({
    locale: "ru-RU",
    timezoneId: "Europe/Moscow",
    viewport: options.viewport ?? { width: 960, height: 680 },
    colorScheme: options.colorScheme ?? "light",
  });
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: pageOrigin });
  await serveDump(context);
  const page = await context.newPage();
  await page.clock.install({ time: options.time ?? new Date("2026-03-14T12:00:00+03:00") });

  const consoleErrors: string[] = [];
  page.on("console", (message) => {
    if (message.type() === "error") consoleErrors.push(message.text());
  });
  page.on("pageerror", (error) => consoleErrors.push(String(error)));

  const violations: Violation[] = [];
  await page.exposeFunction("__vocarinViolation", (v: Violation) => violations.push(v));
  await page.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (e) => {
      (window as unknown as { __vocarinViolation(v: unknown): void }).__vocarinViolation({
        directive: e.effectiveDirective || e.violatedDirective,
        blocked: e.blockedURI,
      });
    });
  });

  const dialogAnswer = { accept: true };
  const dialogs: DialogSeen[] = [];
  page.on("dialog", (dialog) => {
    dialogs.push({ type: dialog.type(), message: dialog.message() });
    void (dialogAnswer.accept ? dialog.accept() : dialog.dismiss());
  });

  const bridge = options.bridge === false ? null : await MockBridge.install(page);

  return {
    browser,
    context,
    page,
    bridge,
    dialogAnswer,
    dialogs,
    consoleErrors,
    violations,
    async open(path = "/") {
      await page.goto(pageOrigin + path, { waitUntil: "load" });
    },
    async screenshot(name: string) {
      const folder = process.env.VOCARIN_SCREENSHOT_DIR ?? "screenshots";
      mkdirSync(folder, { recursive: true });
      const path = join(folder, name);
      await page.screenshot({ path });
      return path;
    },
    async close() {
      await context.close();
    },
  };
}
