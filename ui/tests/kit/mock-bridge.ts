// A stand-in for the host's IPC shim in a browser page: the same five
// members of window.__VOCARIN_IPC__ with the same behaviour, application
// commands answered from handler tables the test sets, and every call
// logged. The page's real ipc.ts and bindings.ts run unchanged on top.
import type { Page } from "playwright-core";

/** How a command's answer reaches the page. */
type Settled =
  | { kind: "resolve"; value: unknown }
  | { kind: "refuse"; value: unknown } // a backend refusal: rejects with the plain value
  | { kind: "fail"; value: string }; // a bridge failure: rejects with an Error

/** A handler's return value: a plain value resolves; these reject. */
export class Refusal {
  constructor(readonly value: unknown) {}
}
export class BridgeFailure {
  constructor(readonly message: string) {}
}
export const refuse = (value: unknown) => new Refusal(value);
export const fail = (message: string) => new BridgeFailure(message);

export type Handler = (args: Record<string, unknown>) => unknown;

/** An answer the test releases later, to control the order of answers. */
export class Deferred {
  private settle!: (answer: unknown) => void;
  readonly answer: Promise<unknown> = new Promise((resolve) => (this.settle = resolve));
  private called!: () => void;
  /** Resolves once the page has made the call. */
  readonly asked: Promise<void> = new Promise((resolve) => (this.called = resolve));
  take(): Promise<unknown> {
    this.called();
    return this.answer;
  }
  resolve(value: unknown) {
    this.settle(value);
  }
  refuse(value: unknown) {
    this.settle(new Refusal(value));
  }
  fail(message: string) {
    this.settle(new BridgeFailure(message));
  }
}

// The no-op command of `settle`: answered, never logged, never handled.
const sentinel = "mock:sentinel";

export interface Listener {
  event: string;
  id: number;
  handler: number;
}

function settledOf(value: unknown): Settled {
  if (value instanceof Refusal) return { kind: "refuse", value: value.value };
  if (value instanceof BridgeFailure) return { kind: "fail", value: value.message };
  if (value instanceof Error) return { kind: "fail", value: value.message };
  return { kind: "resolve", value: value === undefined ? null : value };
}

// Runs in the page before any of its scripts. Mirrors the shim: callbacks
// by handle, listeners by (event, id), deliver() finds the handler of a
// frame's listener. Application commands cross to the test through the
// exposed binding.
function pageSide() {
  type Frame = { event: string; id: number; payload: unknown };
  type Answer = { kind: "resolve" | "refuse" | "fail"; value: unknown };
  const w = window as unknown as {
    __VOCARIN_IPC__?: unknown;
    __vocarinMockCall(cmd: string, args: unknown): Promise<Answer>;
    __vocarinMockListeners(): { event: string; id: number; handler: number }[];
  };
  if (w.__VOCARIN_IPC__) return;
  const callbacks = new Map<number, (value: unknown) => unknown>();
  const listeners = new Map<string, { event: string; id: number; handler: number }>();
  let nextHandle = 1;
  let nextListener = 1;
  const key = (event: unknown, id: unknown) => String(event) + "\u0000" + String(id);

  function registerCallback(fn: (value: unknown) => unknown, once: boolean) {
    const handle = nextHandle++;
    callbacks.set(handle, (value) => {
      if (once) callbacks.delete(handle);
      return fn(value);
    });
    return handle;
  }
  function forgetCallback(handle: number) {
    callbacks.delete(handle);
  }
  function removeListener(event: string, id: number) {
    const k = key(event, id);
    const entry = listeners.get(k);
    listeners.delete(k);
    if (entry) callbacks.delete(entry.handler);
  }
  function deliver(frame: Frame) {
    const entry = listeners.get(key(frame.event, frame.id));
    if (!entry) return;
    const fn = callbacks.get(entry.handler);
    if (fn) fn(frame);
  }
  async function invoke(cmd: string, args?: unknown) {
    const a = (args === undefined || args === null ? {} : args) as Record<string, unknown>;
    const answer = await w.__vocarinMockCall(String(cmd), a);
    if (cmd === "event:listen") {
      const id = nextListener++;
      listeners.set(key(a.event, id), { event: String(a.event), id, handler: Number(a.handler) });
      return id;
    }
    if (cmd === "event:unlisten") {
      removeListener(String(a.event), Number(a.id));
      return null;
    }
    if (cmd === "event:emit") {
      for (const entry of [...listeners.values()]) {
        if (entry.event === a.event) deliver({ event: entry.event, id: entry.id, payload: a.payload ?? null });
      }
      return null;
    }
    if (answer.kind === "resolve") return answer.value;
    if (answer.kind === "refuse") throw answer.value;
    throw new Error(String(answer.value));
  }
  w.__vocarinMockListeners = () => [...listeners.values()];
  Object.defineProperty(window, "__VOCARIN_IPC__", {
    value: Object.freeze({ invoke, registerCallback, forgetCallback, removeListener, deliver }),
    writable: false,
    configurable: false,
  });
}

export class MockBridge {
  /** Every call of the page, in order, as [cmd, args]. */
  readonly calls: [string, Record<string, unknown>][] = [];
  private readonly handlers = new Map<string, Handler>();

  private constructor(private readonly page: Page) {}

  /** Installs the bridge into every document the page loads from now on. */
  static async install(page: Page): Promise<MockBridge> {
    const bridge = new MockBridge(page);
    await page.exposeFunction("__vocarinMockCall", (cmd: string, args: Record<string, unknown>) =>
      bridge.answer(cmd, args),
    );
    await page.addInitScript(pageSide);
    return bridge;
  }

  /** Answers `cmd` with a fixed value, a Refusal/BridgeFailure, or a handler's result. */
  on(cmd: string, answer: Handler | unknown): this {
    this.handlers.set(cmd, typeof answer === "function" ? (answer as Handler) : () => answer);
    return this;
  }

  /** The next call of `cmd` waits for the returned Deferred. */
  deferred(cmd: string): Deferred {
    const d = new Deferred();
    const previous = this.handlers.get(cmd);
    this.handlers.set(cmd, () => {
      if (previous) this.handlers.set(cmd, previous);
      else this.handlers.delete(cmd);
      return d.take();
    });
    return d;
  }

  /** The calls of one command, their arguments in order. */
  callsOf(cmd: string): Record<string, unknown>[] {
    return this.calls.filter(([c]) => c === cmd).map(([, a]) => a);
  }

  /** The page's current event listeners. */
  listeners(event?: string): Promise<Listener[]> {
    return this.page
      .evaluate(() => (window as unknown as { __vocarinMockListeners(): Listener[] }).__vocarinMockListeners())
      .then((all) => all.filter((l) => event === undefined || l.event === event));
  }

  /** Delivers {event, id, payload} to every listener of `event`; how many got it. */
  async emit(event: string, payload: unknown): Promise<number> {
    const targets = await this.listeners(event);
    await this.page.evaluate(
      ({ frames }) => {
        const host = (window as unknown as { __VOCARIN_IPC__: { deliver(f: unknown): void } }).__VOCARIN_IPC__;
        for (const f of frames) host.deliver(f);
      },
      { frames: targets.map((l) => ({ event, id: l.id, payload })) },
    );
    return targets.length;
  }

  /**
   * Waits until the page has acted on what it had queued: its pending tasks
   * run (renders, effects, and the calls they make), then a no-op call goes
   * through the page's bridge and is answered after every call made before
   * it, then the page's tasks after those answers run. A check that
   * something did not happen follows this, so it looks at the page after the
   * action instead of at a page that has not got to it yet.
   */
  async settle(): Promise<void> {
    await this.page.evaluate(async (cmd) => {
      // A message task, which the page's clock does not stop (timers it may).
      const task = () =>
        new Promise<void>((resolve) => {
          const channel = new MessageChannel();
          channel.port1.onmessage = () => resolve();
          channel.port2.postMessage(null);
        });
      for (let i = 0; i < 3; i++) await task();
      await (window as unknown as { __VOCARIN_IPC__: { invoke(c: string, a: unknown): Promise<unknown> } }).__VOCARIN_IPC__.invoke(cmd, {});
      for (let i = 0; i < 3; i++) await task();
    }, sentinel);
  }

  private async answer(cmd: string, args: Record<string, unknown>): Promise<Settled> {
    if (cmd === sentinel) {
      // Calls that came before it finish within the current turn; their
      // answers leave before this one.
      await new Promise((resolve) => setImmediate(resolve));
      return { kind: "resolve", value: null };
    }
    this.calls.push([cmd, args]);
    if (cmd.startsWith("event:")) return { kind: "resolve", value: null };
    const handler = this.handlers.get(cmd);
    if (!handler) return { kind: "fail", value: `mock bridge: no answer for ${cmd}` };
    try {
      return settledOf(await handler(args));
    } catch (error) {
      return settledOf(error instanceof Refusal || error instanceof BridgeFailure ? error : fail(String(error)));
    }
  }
}
