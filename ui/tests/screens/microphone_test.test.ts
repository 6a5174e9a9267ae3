// The microphone test over the mock bridge: the level polls under the page
// clock, the meter and the result line.
import { afterEach, describe, expect, it } from "vitest";

import { openApp, settingsReady, type AppOptions, type AppSession } from "../kit/app";
import { Deferred, fail, refuse } from "../kit/mock-bridge";

let session: AppSession | null = null;
afterEach(async () => {
  await session?.close();
  session = null;
});

describe("microphone test", () => {
  const button = "#setting-microphone_test";
  const meter = (s: AppSession) => s.page.$eval(".meter", (m) => [m.getAttribute("aria-valuenow"), (m.firstElementChild as HTMLElement).style.width]);
  const result = (s: AppSession) =>
    s.page.$eval(".mic-test-result", (r) => {
      const badge = r.querySelector(".status-badge");
      return badge ? [badge.className, badge.textContent] : null;
    });

  async function paused(options: AppOptions = {}) {
    const s = (session = await openApp(options));
    await settingsReady(s);
    const now = await s.page.evaluate(() => Date.now());
    await s.page.clock.pauseAt(new Date(now + 1000));
    return s;
  }

  it("polls the level every 50 ms while testing, drops late answers, and moves the meter from the level to the peak", async () => {
    const s = await paused();
    const levels: Deferred[] = [];
    s.bridge.on("get_audio_level", () => {
      const d = new Deferred();
      levels.push(d);
      return d.take();
    });
    const test = s.bridge.deferred("test_microphone");
    await s.page.click(button);
    await test.asked;
    expect(await s.page.textContent(button)).toBe("Говорите…");
    expect(await s.page.isDisabled(button)).toBe(true);
    await s.page.clock.runFor(50);
    await expect.poll(() => levels.length).toBe(1);
    // Polls do not wait for earlier answers.
    await s.page.clock.runFor(100);
    await expect.poll(() => levels.length).toBe(3);
    levels[1].resolve(0.42);
    await expect.poll(() => meter(s)).toEqual(["42", "42%"]);
    levels[2].resolve(1.7);
    await expect.poll(() => meter(s)).toEqual(["100", "100%"]);

    test.resolve({ peak: 0.8, sound_heard: true, speech_detected: true });
    await expect.poll(() => result(s)).toEqual(["status-badge status-badge--ok", "Звук и речь слышны (пик 80%)."]);
    expect(await meter(s)).toEqual(["80", "80%"]);
    expect(await s.page.textContent(button)).toBe("Проверить");
    // The late answer of the first poll is dropped, and no poll runs now.
    levels[0].resolve(0.05);
    await s.page.clock.runFor(200);
    await s.bridge.settle();
    expect(await meter(s)).toEqual(["80", "80%"]);
    expect(levels).toHaveLength(3);
  });

  it.each<[string, unknown, [string, string], string]>([
    ["sound only", { peak: 0.02, sound_heard: true, speech_detected: false }, ["ok", "Звук слышен (пик 2%)."], "2"],
    ["no sound", { peak: 0, sound_heard: false, speech_detected: false }, ["error", "Звука нет (пик 0%). Проверьте микрофон."], "0"],
    ["a refusal", refuse("Запись уже идёт"), ["error", "Запись уже идёт"], "0"],
    ["a bridge failure", fail("the IPC bridge is not available"), ["error", "the IPC bridge is not available"], "0"],
  ])("reports %s", async (_, answer, [kind, text], level) => {
    const s = (session = await openApp({ answers: { test_microphone: answer, get_audio_level: 0.3 } }));
    await settingsReady(s);
    await s.page.click(button);
    await expect.poll(() => result(s)).toEqual([`status-badge status-badge--${kind}`, text]);
    expect((await meter(s))[0]).toBe(level);
    expect(await s.page.isDisabled(button)).toBe(false);
  });
});
