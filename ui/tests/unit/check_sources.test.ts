// The source check refuses constructs that turn text into markup or code,
// and passes the page's own sources.
import { execFileSync, spawnSync } from "node:child_process";
import { cpSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { afterEach, describe, expect, it } from "vitest";

const ui = join(dirname(fileURLToPath(import.meta.url)), "..", "..");
const script = join(ui, "tools", "check-sources.mjs");
let folder = "";

function copyOfSources(): string {
  folder = mkdtempSync(join(tmpdir(), "vocarin-check-"));
  cpSync(join(ui, "src"), folder, { recursive: true });
  return folder;
}

afterEach(() => {
  if (folder) rmSync(folder, { recursive: true, force: true });
  folder = "";
});

describe("check-sources", () => {
  it("passes the page's sources", () => {
    expect(() => execFileSync(process.execPath, [script, join(ui, "src")], { stdio: "pipe" })).not.toThrow();
  });

  it.each([
    ["innerHTML", "el.innerHTML = text;"],
    ["outerHTML", "node.outerHTML = text;"],
    ["insertAdjacentHTML", 'node.insertAdjacentHTML("beforeend", text);'],
    ["dangerouslySetInnerHTML", "const p = { dangerouslySetInnerHTML: { __html: text } };"],
    ["document.write", "document.write(text);"],
    ["eval", "const v = eval(text);"],
    ["new Function", 'const f = new Function("return 1");'],
  ])("refuses a planted %s and names the file and line", (name, line) => {
    const copy = copyOfSources();
    const file = join(copy, "main.tsx");
    writeFileSync(file, readFileSync(file, "utf8") + "\n" + line + "\n");
    const run = spawnSync(process.execPath, [script, copy], { encoding: "utf8" });
    expect(run.status).toBe(1);
    expect(run.stderr).toContain("main.tsx:");
    expect(run.stderr).toContain(`${name} is not allowed`);
  });

  it("does not mistake look-alike names for the constructs", () => {
    const copy = copyOfSources();
    writeFileSync(join(copy, "extra.ts"), "export const retrieval = 1;\nexport function evaluate() { return retrieval; }\n");
    const run = spawnSync(process.execPath, [script, copy], { encoding: "utf8" });
    expect(run.status, run.stderr).toBe(0);
  });
});
