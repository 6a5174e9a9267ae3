// The built stylesheet on a page of every frame element with long content:
// the layout measures at the window's minimum size, the light theme under a
// dark system, and the telling states of the component classes.
import { afterEach, describe, expect, it } from "vitest";

import { openSession, type Session } from "../kit/browser";

let session: Session | null = null;
afterEach(async () => {
  await session?.close();
  session = null;
});

async function layout(options: Parameters<typeof openSession>[0] = {}) {
  session = await openSession({ bridge: false, ...options });
  await session.open("/fixtures/layout.html");
  return session;
}

const style = (s: Session, selector: string, property: string) =>
  s.page.$eval(selector, (el, p) => getComputedStyle(el).getPropertyValue(p), property);

describe("stylesheet", () => {
  it("keeps the sidebar at 224 and the content column at 404 at 720 × 520, and only the content scrolls", async () => {
    const s = await layout({ viewport: { width: 720, height: 520 } });
    const measures = await s.page.evaluate(() => {
      const sidebar = document.querySelector(".sidebar")!.getBoundingClientRect();
      const content = document.querySelector<HTMLElement>(".content")!;
      const cs = getComputedStyle(content);
      return {
        sidebar: sidebar.width,
        column: content.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight),
        contentScrolls: content.scrollHeight > content.clientHeight && cs.overflowY === "auto",
        pageScrolls:
          document.documentElement.scrollHeight > window.innerHeight ||
          document.documentElement.scrollWidth > window.innerWidth,
      };
    });
    expect(measures.sidebar).toBe(224);
    expect(measures.column).toBe(404);
    expect(measures.contentScrolls).toBe(true);
    expect(measures.pageScrolls).toBe(false);
    await s.page.$eval(".content", (el) => el.scrollBy(0, 200));
    expect(await s.page.$eval(".content", (el) => el.scrollTop)).toBeGreaterThan(0);
    expect(await s.page.evaluate(() => window.scrollY)).toBe(0);
    await s.screenshot("layout-720x520.png");
  });

  it("stays light when the system prefers dark", async () => {
    const s = await layout({ colorScheme: "dark" });
    expect(await s.page.evaluate(() => matchMedia("(prefers-color-scheme: dark)").matches)).toBe(true);
    expect(await style(s, "body", "background-color")).toBe("rgb(255, 255, 255)");
    expect(await style(s, "body", "color")).toBe("rgb(22, 25, 29)");
    expect(await style(s, ".card", "background-color")).toBe("rgb(255, 255, 255)");
    expect(await style(s, "body", "font-size")).toBe("13.5px");
  });

  it("shows the states of toggles, badges, hidden panels and keyboard focus", async () => {
    const s = await layout();
    expect(await style(s, "#toggle-on", "background-color")).toBe("rgb(13, 148, 136)");
    expect(await style(s, "#toggle-off", "background-color")).toBe("rgb(211, 215, 219)");
    expect(await style(s, "#toggle-off", "opacity")).toBe("0.5");
    expect(await style(s, "#toggle-on", "width")).toBe("34px");
    expect(await style(s, "#badge-ok", "display")).not.toBe("none");
    expect(await style(s, "#badge-empty", "display")).toBe("none");
    expect(await style(s, "#hidden-panel", "display")).toBe("none");
    expect(await style(s, ".nav-item.is-active", "color")).toBe("rgb(13, 148, 136)");
    expect(await style(s, "#primary", "background-color")).toBe("rgb(13, 148, 136)");
    const select = await s.page.$eval("#select", (el) => getComputedStyle(el).backgroundImage);
    expect(select).toMatch(/^url\("data:image\/svg\+xml/);

    // A click gives no focus ring; the keyboard does.
    await s.page.click("#tab-models");
    expect(await style(s, "#tab-models", "outline-style")).toBe("none");
    await s.page.keyboard.press("Tab");
    const focused = await s.page.evaluate(() => {
      const el = document.activeElement as HTMLElement;
      const cs = getComputedStyle(el);
      return { id: el.id, style: cs.outlineStyle, width: cs.outlineWidth, color: cs.outlineColor, offset: cs.outlineOffset };
    });
    expect(focused.style).toBe("solid");
    expect(focused.width).toBe("2px");
    expect(focused.color).toBe("rgb(13, 148, 136)");
    expect(focused.offset).toBe("2px");
    await s.screenshot("layout-960x680.png");
  });
});
