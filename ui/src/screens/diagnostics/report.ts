// The texts of the Diagnostics screen and of its copied report; the screen
// and the report take every value from here so the two always agree.
import type { DiagnosticError, DiagnosticsReport } from "../../bindings";

export const engineStateLabels: Readonly<Record<string, string>> = {
  unloaded: "не загружена",
  loading: "загружается",
  loaded: "загружена",
  transcribing: "распознаёт",
  failed: "ошибка загрузки",
};

/** The Russian name of the engine state, whatever its case; an unknown state as given. */
export function stateName(state: string): string {
  return Object.prototype.hasOwnProperty.call(engineStateLabels, state.toLowerCase())
    ? engineStateLabels[state.toLowerCase()]
    : state;
}

export function memoryText(mb: number | null): string {
  return mb === null || !Number.isFinite(mb) ? "—" : Math.round(mb) + " МБ";
}

export function workerMemoryText(report: DiagnosticsReport): string {
  return report.worker_pid === null ? "процесса нет" : memoryText(report.worker_memory_mb);
}

export const errorAge = (error: DiagnosticError) => `${Math.round(error.seconds_ago)} с назад · ${error.source}`;

/** The shown values, row by row; the screen's groups and the report read the same ones. */
export function diagnosticsValues(r: DiagnosticsReport) {
  return {
    selected: r.selected_model || "—",
    state: stateName(r.engine_state),
    loaded: r.loaded_model ?? "нет",
    architecture: r.architecture ?? "—",
    backend: r.backend ?? "—",
    device: r.device ?? "—",
    computeDevice: r.compute_device,
    unloadPolicy: r.unload_policy,
    appMemory: memoryText(r.app_memory_mb),
    workerMemory: workerMemoryText(r),
    version: `${r.app_version}, ${r.platform}`,
    microphone: r.microphone,
    hotkeys: r.hotkey_error ?? "работают",
  };
}

export function diagnosticsReportText(r: DiagnosticsReport): string {
  const v = diagnosticsValues(r);
  return [
    `Vocarin ${v.version}`,
    `Модель выбрана: ${v.selected}`,
    `Состояние движка: ${v.state}`,
    `Загружена: ${v.loaded}`,
    `Архитектура: ${v.architecture}`,
    `Бэкенд: ${v.backend}`,
    `Устройство: ${v.device}`,
    `Выбор устройства: ${v.computeDevice}`,
    `Политика выгрузки: ${v.unloadPolicy}`,
    `Память приложения: ${v.appMemory}`,
    `Память воркера: ${v.workerMemory}`,
    `Микрофон: ${v.microphone}`,
    `Горячие клавиши: ${v.hotkeys}`,
    "Последние ошибки: " + (r.errors.length === 0 ? "нет" : ""),
    ...r.errors.map((e) => `  ${errorAge(e)}: ${e.message}`),
  ].join("\n");
}
