// The texts and the sorting of the Models screen, kept apart from the
// components so each rule can be checked on its own.
import type { BadgeKind } from "../../shell/components";
import type { EngineStatus, ModelDownloadProgressEvent, ModelInfo, ModelStatus, TranscriptionEvent } from "../../bindings";
import type { CapabilityKey } from "./capabilities";

/** Decimal units with a point: 1.1 ГБ from 10^9 bytes up, else whole МБ. */
export function sizeText(bytes: number): string {
  if (bytes >= 1e9) return (bytes / 1e9).toFixed(1) + " ГБ";
  return Math.round(bytes / 1e6) + " МБ";
}

/** The download rate, or nothing while it is unknown or not above 0. */
export function speedText(bytesPerSec: number | null | undefined): string {
  if (bytesPerSec === null || bytesPerSec === undefined || !(bytesPerSec > 0)) return "";
  return (bytesPerSec / 1e6).toFixed(1) + " МБ/с";
}

/** How much of the file is on disk, rounded down. */
export function storedPercent(model: ModelInfo): number {
  return model.size_bytes > 0 ? Math.floor((model.downloaded_bytes / model.size_bytes) * 100) : 0;
}

export function metaLine(model: ModelInfo): string {
  const parts = [sizeText(model.size_bytes)];
  if (model.parameters) parts.push(model.parameters + " параметров");
  if (model.quant) parts.push(model.quant);
  if (model.languages.length === 1) parts.push(model.languages[0]);
  else if (model.languages.length > 1) parts.push(model.languages.length + " языков");
  return parts.join(" · ");
}

export function passesFilter(model: ModelInfo, wanted: ReadonlySet<CapabilityKey>): boolean {
  for (const key of wanted) if (!model.capabilities[key]) return false;
  return true;
}

const primarySubtag = (code: string) => code.toLowerCase().split(/[-_]/)[0];

export function suitsLanguage(model: ModelInfo, language: string): boolean {
  if (model.is_custom || language === "auto") return true;
  const wanted = primarySubtag(language);
  return model.languages.some((code) => primarySubtag(code) === wanted);
}

const installedStatuses: ReadonlySet<ModelStatus> = new Set<ModelStatus>(["ready", "downloading", "verifying", "missing"]);

export interface ModelGroups {
  installed: ModelInfo[];
  suitable: ModelInfo[];
  unsuitable: ModelInfo[];
}

/** The models that pass the filter, in list order, in their three groups. */
export function groupModels(models: readonly ModelInfo[], wanted: ReadonlySet<CapabilityKey>, language: string): ModelGroups {
  const groups: ModelGroups = { installed: [], suitable: [], unsuitable: [] };
  for (const model of models) {
    if (!passesFilter(model, wanted)) continue;
    if (installedStatuses.has(model.status)) groups.installed.push(model);
    else if (suitsLanguage(model, language)) groups.suitable.push(model);
    else groups.unsuitable.push(model);
  }
  return groups;
}

export function engineStatusText(status: EngineStatus, models: readonly ModelInfo[]): string {
  const name =
    models.find((m) => m.id === status.model_id)?.name ?? models.find((m) => m.is_selected)?.name ?? status.model_id ?? "";
  switch (status.state) {
    case "loading":
      return `Загрузка модели ${name}…`;
    case "loaded":
      return `Модель загружена: ${name}`;
    case "transcribing":
      return `Распознавание: ${name}`;
    case "failed":
      return "Не удалось загрузить модель";
    default:
      return name ? `Активная модель: ${name} (загрузится при записи)` : "Модель не выбрана";
  }
}

/** The line about the last recognition: its failure, or its audio length and time. */
export function lastResultLine(event: TranscriptionEvent): string {
  if (!event.ok) return event.error || "Не удалось распознать запись.";
  return `${event.audio_seconds.toFixed(1)} с аудио распознано за ${(event.elapsed_ms / 1000).toFixed(1)} с`;
}

export type ModelOperation = "download" | "downloadAndSelect" | "cancel" | "select";

export interface RowAction {
  operation: ModelOperation;
  label: string;
  primary: boolean;
}

export interface RowState {
  badge: BadgeKind;
  text: string;
  /** The percent of a running download (its bar), else null. */
  progress: number | null;
  speed: string;
  actions: RowAction[];
  /** Offers the in-place delete. */
  deletable: boolean;
}

/** What a model's row shows for its status and its latest progress event. */
export function rowState(model: ModelInfo, entry: ModelDownloadProgressEvent | undefined): RowState {
  const none = { progress: null, speed: "", actions: [], deletable: false };
  switch (model.status) {
    case "downloading": {
      const p = entry ? Math.round(entry.percentage) : storedPercent(model);
      return {
        ...none,
        badge: "none",
        text: `Скачивание ${p}%`,
        progress: p,
        speed: speedText(entry?.bytes_per_sec),
        actions: [{ operation: "cancel", label: "Отмена", primary: false }],
      };
    }
    case "verifying":
      return { ...none, badge: "none", text: "Проверка файла…" };
    case "ready":
      return {
        ...none,
        badge: model.is_selected ? "ok" : "none",
        text: model.is_selected ? "Активна" : "Установлена",
        actions: model.is_selected ? [] : [{ operation: "select", label: "Выбрать", primary: false }],
        deletable: true,
      };
    case "failed":
      return { ...none, badge: "error", text: "Ошибка", actions: [{ operation: "downloadAndSelect", label: "Повторить", primary: true }] };
    case "missing":
      return {
        ...none,
        badge: "error",
        text: "Файл не найден",
        actions: [{ operation: "downloadAndSelect", label: "Скачать снова", primary: true }],
      };
    default: {
      const s = storedPercent(model);
      return {
        ...none,
        badge: "none",
        text: s > 0 ? `Скачано ${s}%` : "Не скачана",
        actions: [
          { operation: "downloadAndSelect", label: s > 0 ? "Продолжить и выбрать" : "Скачать и выбрать", primary: true },
          { operation: "download", label: "Только скачать", primary: false },
        ],
      };
    }
  }
}
