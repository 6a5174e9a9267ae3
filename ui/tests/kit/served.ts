// Answers a browser context's requests for the page origin from the dump of
// what the program serves (<build>/ui-served/, written during the build),
// so the browser gets the program's own bytes, content types and policy.
// Paths outside the dump get the answer for "/", as the host's fallback
// ends at the page. Test fixtures are served on the same origin under
// /fixtures/ with the page's policy, and another origin's files from
// tests/fixtures/other/.
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import type { BrowserContext } from "playwright-core";

export const pageOrigin = "http://vocarin.localhost";
export const otherOrigin = "http://other.localhost";
const fixtures = join(dirname(fileURLToPath(import.meta.url)), "..", "fixtures");

export interface ServedEntry {
  key: string;
  body: string;
  content_type: string;
  csp?: string;
}

export function servedFolder(): string {
  const folder = process.env.VOCARIN_UI_SERVED;
  if (!folder) throw new Error("VOCARIN_UI_SERVED is not set (ctest sets it)");
  return folder;
}

export function manifest(): Record<string, ServedEntry> {
  return JSON.parse(readFileSync(join(servedFolder(), "manifest.json"), "utf8"));
}

export function body(entry: ServedEntry): Buffer {
  return readFileSync(join(servedFolder(), entry.body));
}

/** The table key of the page's one stylesheet and one script. */
export function assetKey(extension: ".css" | ".js"): string {
  const keys = Object.keys(manifest()).filter((k) => k.startsWith("/assets/") && k.endsWith(extension));
  if (keys.length !== 1) throw new Error(`expected one ${extension} file in the dump, found ${keys.join(", ")}`);
  return keys[0];
}

const fixtureTypes: Record<string, string> = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
};
function typeOf(path: string): string {
  const dot = path.lastIndexOf(".");
  return fixtureTypes[path.slice(dot)] ?? "application/octet-stream";
}

export async function serveDump(context: BrowserContext): Promise<void> {
  const entries = manifest();
  const root = entries["/"];
  if (!root?.csp) throw new Error("the dump's answer for / has no policy");
  await context.route(`${pageOrigin}/**`, async (route) => {
    const path = decodeURIComponent(new URL(route.request().url()).pathname);
    if (path.startsWith("/fixtures/")) {
      // A fixture page: the program's policy; "%STYLESHEET%" names the
      // built stylesheet.
      const name = path.slice("/fixtures/".length).replace(/[^A-Za-z0-9_.-]/g, "");
      const text = readFileSync(join(fixtures, name), "utf8").replaceAll("%STYLESHEET%", assetKey(".css"));
      await route.fulfill({ status: 200, contentType: typeOf(name), headers: { "Content-Security-Policy": root.csp! }, body: text });
      return;
    }
    const entry = entries[path] ?? root;
    await route.fulfill({
      status: 200,
      contentType: entry.content_type,
      headers: entry.csp ? { "Content-Security-Policy": entry.csp } : {},
      body: body(entry),
    });
  });
  await context.route(`${otherOrigin}/**`, async (route) => {
    const name = new URL(route.request().url()).pathname.replace(/^\/+/, "").replace(/[^A-Za-z0-9_.-]/g, "");
    await route.fulfill({
      status: 200,
      contentType: typeOf(name),
      headers: { "Access-Control-Allow-Origin": "*" },
      body: readFileSync(join(fixtures, "other", name)),
    });
  });
}
