// Refuses page sources that could turn text into markup or code: every
// displayed text goes through React text nodes.
//   node tools/check-sources.mjs [FOLDER]   (default: src/)
// Exits 1 and names file, line and construct for each finding.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { dirname, join, relative } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const folder = process.argv[2] ?? join(here, "..", "src");

const forbidden = [
  ["dangerouslySetInnerHTML", /\bdangerouslySetInnerHTML\b/],
  ["innerHTML", /\binnerHTML\b/],
  ["outerHTML", /\bouterHTML\b/],
  ["insertAdjacentHTML", /\binsertAdjacentHTML\b/],
  ["document.write", /\bdocument\s*\.\s*write(ln)?\b/],
  ["eval", /(^|[^.\w$])eval\s*\(/],
  ["new Function", /\bnew\s+Function\b/],
];

function* files(dir) {
  for (const name of readdirSync(dir).sort()) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) yield* files(path);
    else if (/\.(tsx?|jsx?|mjs)$/.test(name)) yield path;
  }
}

let findings = 0;
for (const path of files(folder)) {
  readFileSync(path, "utf8")
    .split("\n")
    .forEach((line, i) => {
      for (const [name, pattern] of forbidden) {
        if (pattern.test(line)) {
          console.error(`${relative(process.cwd(), path)}:${i + 1}: ${name} is not allowed in page sources`);
          findings++;
        }
      }
    });
}
if (findings > 0) process.exit(1);
console.log(`check-sources: ${folder} is clean`);
