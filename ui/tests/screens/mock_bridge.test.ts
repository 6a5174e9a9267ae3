// The mock bridge behaves as the host's shim for the page's real ipc.ts:
// answers, the two kinds of rejection, deferred answers in the order the
// test releases them, listeners with delivery and unlisten, and the log.
import { afterEach, describe, expect, it } from "vitest";

import { openSession, type Session } from "../kit/browser";
import { fail, refuse } from "../kit/mock-bridge";

// A static page of the origin: the bridge is installed into every document,
// and the page itself makes no calls of its own.
let session: Session | null = null;
afterEach(async () => {
  await session?.close();
  session = null;
});

// The shim's members as ipc.ts drives them, called in the page.
type Ipc = {
  invoke(cmd: string, args?: unknown): Promise<unknown>;
  registerCallback(fn: (v: unknown) => void, once: boolean): number;
  removeListener(event: string, id: number): void;
};

describe("mock bridge", () => {
  it("answers, refuses with a plain value, fails with an Error, and logs every call", async () => {
    const s = (session = await openSession());
    const bridge = s.bridge!;
    bridge.on("get_settings", { typing_wpm: 40 });
    bridge.on("update_setting", (args: Record<string, unknown>) => (args.key === "bad" ? refuse("Неизвестная настройка: bad") : { ok: args.valueJson }));
    bridge.on("get_models", fail("the bridge is down"));
    await s.open("/fixtures/layout.html");
    const out = await s.page.evaluate(`(async () => {
      const host = window.__VOCARIN_IPC__;
      const settle = (p) => p.then((v) => ({ v }), (e) => ({ e: e instanceof Error ? "Error: " + e.message : e }));
      return [
        await settle(host.invoke("get_settings", {})),
        await settle(host.invoke("update_setting", { key: "typing_wpm", valueJson: "55" })),
        await settle(host.invoke("update_setting", { key: "bad", valueJson: "1" })),
        await settle(host.invoke("get_models", {})),
        await settle(host.invoke("unknown_command", {})),
      ];
    })()`);
    expect(out).toEqual([
      { v: { typing_wpm: 40 } },
      { v: { ok: "55" } },
      { e: "Неизвестная настройка: bad" },
      { e: "Error: the bridge is down" },
      { e: "Error: mock bridge: no answer for unknown_command" },
    ]);
    expect(bridge.calls.map(([c]) => c)).toEqual(["get_settings", "update_setting", "update_setting", "get_models", "unknown_command"]);
    expect(bridge.callsOf("update_setting")[0]).toEqual({ key: "typing_wpm", valueJson: "55" });
  });

  it("releases deferred answers in the order the test chooses", async () => {
    const s = (session = await openSession());
    const first = s.bridge!.deferred("get_history");
    await s.open("/fixtures/layout.html");
    await s.page.evaluate(() => {
      const w = window as unknown as { order: string[]; __VOCARIN_IPC__: Ipc };
      w.order = [];
      void w.__VOCARIN_IPC__.invoke("get_history", {}).then((v) => w.order.push("history " + JSON.stringify(v)));
      void w.__VOCARIN_IPC__.invoke("get_stats", {}).then(
        (v) => w.order.push("stats " + JSON.stringify(v)),
        () => w.order.push("stats failed"),
      );
    });
    await first.asked;
    await s.page.waitForFunction(() => (window as unknown as { order: string[] }).order.length === 1);
    first.resolve([1, 2]);
    await s.page.waitForFunction(() => (window as unknown as { order: string[] }).order.length === 2);
    expect(await s.page.evaluate(() => (window as unknown as { order: string[] }).order)).toEqual([
      "stats failed",
      "history [1,2]",
    ]);
  });

  it("delivers emitted events to listeners until they unlisten", async () => {
    const s = (session = await openSession());
    await s.open("/fixtures/layout.html");
    const id = await s.page.evaluate(async () => {
      const w = window as unknown as { got: unknown[]; __VOCARIN_IPC__: Ipc };
      w.got = [];
      const handler = w.__VOCARIN_IPC__.registerCallback((frame) => w.got.push(frame), false);
      return (await w.__VOCARIN_IPC__.invoke("event:listen", { event: "engine-status", target: { kind: "Any" }, handler })) as number;
    });
    expect(await s.bridge!.listeners("engine-status")).toHaveLength(1);
    expect(await s.bridge!.emit("engine-status", { state: "loaded" })).toBe(1);
    await s.page.evaluate(() =>
      (window as unknown as { __VOCARIN_IPC__: Ipc }).__VOCARIN_IPC__.invoke("event:emit", { event: "engine-status", payload: { state: "failed" } }));
    expect(await s.page.evaluate(() => (window as unknown as { got: unknown[] }).got)).toEqual([
      { event: "engine-status", id, payload: { state: "loaded" } },
      { event: "engine-status", id, payload: { state: "failed" } },
    ]);
    await s.page.evaluate(
      (lid) => (window as unknown as { __VOCARIN_IPC__: Ipc }).__VOCARIN_IPC__.invoke("event:unlisten", { event: "engine-status", id: lid }),
      id,
    );
    expect(await s.bridge!.emit("engine-status", { state: "unloaded" })).toBe(0);
    expect(s.bridge!.calls.map(([c]) => c)).toEqual(["event:listen", "event:emit", "event:unlisten"]);
  });
});
