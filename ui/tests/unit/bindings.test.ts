// The command object and event layer over a fake host bridge: every
// command's name, wire keys, argument order and form (envelope or plain),
// how each form treats the two kinds of rejection, and listener lifetimes.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { AliveScope } from "../../src/alive";
import { commands, events, type Settings } from "../../src/bindings";
import { SettingsWriter, type SaveError } from "../../src/shell/useSettings";

type Answer = { kind: "resolve"; value: unknown } | { kind: "reject"; value: unknown };

class FakeHost {
  calls: [string, Record<string, unknown>][] = [];
  answer: (cmd: string) => Answer = () => ({ kind: "resolve", value: null });
  callbacks = new Map<number, (v: unknown) => void>();
  removed: [string, number][] = [];
  nextHandle = 1;
  nextListener = 1;
  // Listen calls wait for this when set.
  listenGate: Promise<void> | null = null;

  invoke = async (cmd: string, args?: unknown) => {
    const a = (args ?? {}) as Record<string, unknown>;
    this.calls.push([cmd, a]);
    if (cmd === "event:listen") {
      if (this.listenGate) await this.listenGate;
      return this.nextListener++;
    }
    if (cmd.startsWith("event:")) return null;
    const answer = this.answer(cmd);
    if (answer.kind === "reject") throw answer.value;
    return answer.value;
  };
  registerCallback = (fn: (v: unknown) => void) => {
    const handle = this.nextHandle++;
    this.callbacks.set(handle, fn);
    return handle;
  };
  forgetCallback = (handle: number) => this.callbacks.delete(handle);
  removeListener = (event: string, id: number) => this.removed.push([event, id]);

  /** Delivers a frame to the handler registered by the n-th listen call. */
  deliver(listenIndex: number, id: number, payload: unknown) {
    const listen = this.calls.filter(([c]) => c === "event:listen")[listenIndex][1];
    this.callbacks.get(listen.handler as number)!({ event: listen.event, id, payload });
  }
}

let host: FakeHost;
beforeEach(() => {
  host = new FakeHost();
  vi.stubGlobal("window", { __VOCARIN_IPC__: host });
});
afterEach(() => vi.unstubAllGlobals());

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

// method, command, wire keys with the positional arguments given, form.
const table: [keyof typeof commands, string, unknown[], Record<string, unknown>, "envelope" | "plain"][] = [
  ["getAppInfo", "get_app_info", [], {}, "plain"],
  ["getDiagnostics", "get_diagnostics", [], {}, "plain"],
  ["getUpdateStatus", "get_update_status", [], {}, "plain"],
  ["checkForUpdates", "check_for_updates", [], {}, "plain"],
  ["installUpdate", "install_update", [], {}, "envelope"],
  ["getPolicyStatus", "get_policy_status", [], {}, "plain"],
  ["openSupport", "open_support", [], {}, "envelope"],
  ["listComputeDevices", "list_compute_devices", [], {}, "envelope"],
  ["startBridge", "start_bridge", [], {}, "envelope"],
  ["getModels", "get_models", [], {}, "envelope"],
  ["downloadModel", "download_model", ["m1"], { modelId: "m1" }, "envelope"],
  ["downloadAndSelectModel", "download_and_select_model", ["m1"], { modelId: "m1" }, "envelope"],
  ["cancelModelDownload", "cancel_model_download", ["m1"], { modelId: "m1" }, "envelope"],
  ["setActiveModel", "set_active_model", ["m1"], { modelId: "m1" }, "envelope"],
  ["deleteModel", "delete_model", ["m1"], { modelId: "m1" }, "envelope"],
  ["openModelsFolder", "open_models_folder", [], {}, "envelope"],
  ["getEngineStatus", "get_engine_status", [], {}, "plain"],
  ["unloadEngine", "unload_engine", [], {}, "envelope"],
  ["getDefaultSettings", "get_default_settings", [], {}, "plain"],
  ["getSettings", "get_settings", [], {}, "envelope"],
  ["updateSetting", "update_setting", ["history_limit", "7"], { key: "history_limit", valueJson: "7" }, "envelope"],
  ["resetSettings", "reset_settings", [], {}, "envelope"],
  ["listMicrophones", "list_microphones", [], {}, "envelope"],
  ["getAudioLevel", "get_audio_level", [], {}, "plain"],
  ["testMicrophone", "test_microphone", [], {}, "envelope"],
  ["listOutputDevices", "list_output_devices", [], {}, "envelope"],
  ["previewFeedbackSound", "preview_feedback_sound", [], {}, "plain"],
  ["getHistory", "get_history", [], {}, "envelope"],
  ["setHistoryPinned", "set_history_pinned", [12, true], { id: 12, pinned: true }, "envelope"],
  ["deleteHistoryEntry", "delete_history_entry", [12], { id: 12 }, "envelope"],
  ["clearHistory", "clear_history", [], {}, "envelope"],
  ["copyHistoryEntry", "copy_history_entry", [12], { id: 12 }, "envelope"],
  ["getStats", "get_stats", [], {}, "envelope"],
  ["resetStats", "reset_stats", [], {}, "envelope"],
  ["getShortcutStatus", "get_shortcut_status", [], {}, "plain"],
  ["startShortcutCapture", "start_shortcut_capture", [], {}, "envelope"],
  ["stopShortcutCapture", "stop_shortcut_capture", [], {}, "envelope"],
];

type Method = (...args: unknown[]) => Promise<unknown>;

describe("commands", () => {
  it("has exactly the 37 methods of the command list, in its order", () => {
    expect(Object.keys(commands)).toEqual(table.map(([method]) => method));
  });

  it.each(table)("%s sends %s with its wire keys and answers in its form", async (method, command, args, wire, form) => {
    const call = commands[method] as unknown as Method;
    host.answer = () => ({ kind: "resolve", value: { answer: command } });
    const ok = await call(...args);
    expect(host.calls).toEqual([[command, wire]]);
    expect(ok).toEqual(form === "envelope" ? { status: "ok", data: { answer: command } } : { answer: command });

    // A backend refusal: a value for envelopes, a rejection for plain commands.
    host.answer = () => ({ kind: "reject", value: "Модель уже скачивается" });
    if (form === "envelope") {
      expect(await call(...args)).toEqual({ status: "error", error: "Модель уже скачивается" });
    } else {
      await expect(call(...args)).rejects.toBe("Модель уже скачивается");
    }

    // A failure of the bridge itself is thrown by both forms.
    const broken = new Error("the IPC bridge is not available");
    host.answer = () => ({ kind: "reject", value: broken });
    await expect(call(...args)).rejects.toBe(broken);
  });

  it("resolves previewFeedbackSound to null", async () => {
    expect(await commands.previewFeedbackSound()).toBeNull();
  });
});

describe("events", () => {
  it("maps the fifteen entries to their wire names", () => {
    expect(Object.keys(events).sort()).toEqual(
      [
        "bridgeReadyEvent", "engineStatus", "historyChangedEvent", "liveTextEvent", "microphonesChangedEvent",
        "modelDownloadProgressEvent", "modelStateEvent", "pasteResultEvent", "policyStatus", "recordingCommandEvent",
        "recordingResultEvent", "shortcutCaptureEvent", "transcriptionEvent", "updateProgressEvent", "updateStatus",
      ].sort(),
    );
  });

  it("listens to every window, and unlistens page side first, then at the host", async () => {
    const got: unknown[] = [];
    const unlisten = await events.updateStatus.listen((e) => got.push(e.payload));
    expect(host.calls[0]).toEqual(["event:listen", { event: "update-status", target: { kind: "Any" }, handler: 1 }]);
    host.deliver(0, 1, { state: "up_to_date" });
    unlisten();
    await flush();
    expect(got).toEqual([{ state: "up_to_date" }]);
    expect(host.removed).toEqual([["update-status", 1]]);
    expect(host.calls[1]).toEqual(["event:unlisten", { event: "update-status", id: 1 }]);
  });

  it("once unlistens by the delivered id before its handler runs, and delivers one event", async () => {
    const seen: string[] = [];
    await events.policyStatus.once((e) => {
      seen.push(`handler ${JSON.stringify(e.payload)} after ${JSON.stringify(host.removed)}`);
    });
    host.deliver(0, 7, { mode: "required" });
    expect(seen).toEqual(['handler {"mode":"required"} after [["policy-status",7]]']);
    await flush();
    expect(host.calls.at(-1)).toEqual(["event:unlisten", { event: "policy-status", id: 7 }]);
  });

  it("releases a registration that resolves after its scope ended, and never runs its handler", async () => {
    let open!: () => void;
    host.listenGate = new Promise<void>((resolve) => (open = resolve));
    const scope = new AliveScope();
    const got: unknown[] = [];
    scope.hold(events.shortcutCaptureEvent.listen(scope.guard((e) => got.push(e.payload))));
    scope.end();
    open();
    await flush();
    expect(host.calls.map(([c]) => c)).toEqual(["event:listen", "event:unlisten"]);
    expect(host.removed).toEqual([["shortcut-capture-event", 1]]);
    host.deliver(0, 1, { key: "z" });
    expect(got).toEqual([]);
  });

  it("keeps a registration of a live scope until the scope ends", async () => {
    const scope = new AliveScope();
    scope.hold(events.microphonesChangedEvent.listen(() => undefined));
    await flush();
    expect(host.removed).toEqual([]);
    scope.end();
    expect(host.removed).toEqual([["microphones-changed-event", 1]]);
  });
});

describe("settings writer", () => {
  const reports = () => {
    const log: (Settings | SaveError)[] = [];
    return { log, report: { stored: (s: Settings) => log.push(s), failed: (e: SaveError) => log.push(e) } };
  };

  it("writes nothing before the settings have loaded", async () => {
    const { log, report } = reports();
    const writer = new SettingsWriter(report);
    expect(await writer.update("history_limit", { history_limit: 7 })).toBeNull();
    expect(host.calls).toEqual([]);
    expect(log).toEqual([]);
  });

  it("answers a patch without its key with a message and writes nothing", async () => {
    const { log, report } = reports();
    const writer = new SettingsWriter(report);
    writer.latest = { history_limit: 5 } as Settings;
    expect(await writer.update("history_limit", {})).toBe("Нет значения для настройки history_limit");
    expect(host.calls).toEqual([]);
    expect(log).toEqual([]);
  });

  it("sends the value's JSON text, stores the answer, and reports a refusal or a bridge failure under the key", async () => {
    const { log, report } = reports();
    const writer = new SettingsWriter(report);
    writer.latest = { history_limit: 5 } as Settings;
    host.answer = () => ({ kind: "resolve", value: { history_limit: 7 } });
    expect(await writer.update("history_limit", { history_limit: 7 })).toBeNull();
    expect(await writer.update("selected_channel", { selected_channel: null })).toBeNull();
    expect(host.calls).toEqual([
      ["update_setting", { key: "history_limit", valueJson: "7" }],
      ["update_setting", { key: "selected_channel", valueJson: "null" }],
    ]);
    expect(writer.latest).toEqual({ history_limit: 7 });
    host.answer = () => ({ kind: "reject", value: "Некорректное значение настройки: fraction" });
    expect(await writer.update("hold_threshold_ms", { hold_threshold_ms: 300.5 })).toBe("Некорректное значение настройки: fraction");
    host.answer = () => ({ kind: "reject", value: new Error("the IPC bridge is not available") });
    expect(await writer.update("typing_wpm", { typing_wpm: 50 })).toBe("the IPC bridge is not available");
    expect(log.slice(2)).toEqual([
      { key: "hold_threshold_ms", message: "Некорректное значение настройки: fraction" },
      { key: "typing_wpm", message: "the IPC bridge is not available" },
    ]);
  });
});
