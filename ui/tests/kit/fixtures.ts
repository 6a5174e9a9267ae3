// Payloads for the screens' tests: a model of every status, stored
// dictations, statistics and diagnostics reports.
import type { DiagnosticsReport, HistoryEntry, ModelInfo, StatsSummary, StatsTotals } from "../../src/bindings";

const noCapabilities = { streaming: false, translate: false, language_detection: false, timestamps: false };

export function model(over: Partial<ModelInfo> = {}): ModelInfo {
  return {
    id: "m",
    name: "Модель",
    description: "Описание модели.",
    family: "whisper",
    parameters: "",
    license: "MIT",
    languages: ["ru"],
    capabilities: noCapabilities,
    quant: "",
    size_bytes: 500_000_000,
    downloaded_bytes: 0,
    status: "remote",
    error: null,
    is_custom: false,
    is_selected: false,
    ...over,
  };
}

/** One model per status (and a partial download), plus a custom file. */
export const modelsOfEveryStatus: ModelInfo[] = [
  model({
    id: "parakeet",
    name: "Parakeet",
    status: "ready",
    is_selected: true,
    parameters: "600M",
    quant: "Q8_0",
    languages: ["en", "ru"],
    capabilities: { ...noCapabilities, streaming: true, timestamps: true },
    size_bytes: 1_200_000_000,
    downloaded_bytes: 1_200_000_000,
  }),
  model({ id: "moonshine", name: "Moonshine", status: "ready", languages: ["en"], downloaded_bytes: 500_000_000 }),
  model({ id: "whisper", name: "Whisper", status: "downloading", languages: ["en-US"], downloaded_bytes: 100_000_000 }),
  model({ id: "checking", name: "Checking", status: "verifying", languages: ["en"] }),
  model({ id: "gone", name: "Gone", status: "missing", languages: ["de"] }),
  model({
    id: "broken",
    name: "Broken",
    status: "failed",
    languages: ["ru"],
    error: "Контрольная сумма не совпала",
    capabilities: { ...noCapabilities, translate: true },
  }),
  model({ id: "partial", name: "Partial", status: "remote", languages: ["ru"], size_bytes: 1000, downloaded_bytes: 379 }),
  model({
    id: "german",
    name: "German",
    status: "remote",
    languages: ["de"],
    capabilities: { ...noCapabilities, language_detection: true },
  }),
  model({
    id: "custom:mine.gguf",
    name: "mine",
    description: "Пользовательская модель: не проверена приложением.",
    family: "custom",
    license: "",
    languages: [],
    status: "ready",
    is_custom: true,
    size_bytes: 42_000_000,
    downloaded_bytes: 42_000_000,
  }),
];

export function entry(over: Partial<HistoryEntry> = {}): HistoryEntry {
  return {
    id: 1,
    created_at: Date.parse("2026-03-14T09:05:03+03:00"),
    text: "Привет, мир",
    audio_seconds: 3.04,
    language: "ru",
    model: "parakeet",
    pinned: false,
    translated: false,
    ...over,
  };
}

export const zeroTotals: StatsTotals = { words: 0, count: 0, dictation_seconds: 0, saved_seconds: 0, dictation_wpm: 0, speedup: 0 };

export function summary(total: Partial<StatsTotals> = {}, today: Partial<StatsTotals> = {}): StatsSummary {
  return { total: { ...zeroTotals, ...total }, today: { ...zeroTotals, ...today }, typing_wpm: 40 };
}

export function report(over: Partial<DiagnosticsReport> = {}): DiagnosticsReport {
  return {
    app_version: "0.1.0",
    platform: "linux x86_64",
    engine_state: "unloaded",
    selected_model: "",
    loaded_model: null,
    architecture: null,
    backend: null,
    compute_device: "auto",
    device: null,
    gpu_blocked: false,
    unload_policy: "Min5",
    worker_pid: null,
    app_memory_mb: 211.4,
    worker_memory_mb: null,
    microphone: "default",
    hotkey_error: null,
    errors: [],
    ...over,
  };
}
