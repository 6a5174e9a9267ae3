// The choices of the language and compute-device rows.
import type { ComputeDevice, ModelInfo } from "../bindings";

export interface Choice {
  value: string;
  label: string;
}

const languageNames = new Intl.DisplayNames(["ru"], { type: "language", fallback: "none" });
const russianOrder = new Intl.Collator("ru");

function languageLabel(code: string): string {
  let name: string | undefined;
  try {
    name = languageNames.of(code);
  } catch {
    name = undefined; // not a well-formed language code
  }
  if (!name) return code;
  return name.charAt(0).toLocaleUpperCase("ru") + name.slice(1);
}

/** "auto" first, then the model's languages by their Russian names in Russian order. */
export function languageOptions(model: ModelInfo | null): Choice[] {
  const detects = model === null || model.capabilities.language_detection;
  const auto: Choice = { value: "auto", label: detects ? "Автоопределение" : "Авто (русский)" };
  const seen = new Set<string>();
  const languages: Choice[] = [];
  for (const raw of model?.languages ?? []) {
    const code = raw.toLowerCase().split(/[-_]/)[0];
    if (code === "" || seen.has(code)) continue;
    seen.add(code);
    languages.push({ value: code, label: languageLabel(code) });
  }
  languages.sort((a, b) => russianOrder.compare(a.label, b.label));
  return [auto, ...languages];
}

/** "auto", "cpu", the graphics devices, and the stored key when it is none of these. */
export function computeDeviceOptions(devices: readonly ComputeDevice[], stored: string): Choice[] {
  const gpus = devices.filter((d) => d.is_gpu);
  const choices: Choice[] = [
    { value: "auto", label: gpus.length > 0 ? "Авто (видеокарта, если есть)" : "Авто" },
    { value: "cpu", label: "Процессор (CPU)" },
    ...gpus.map((d) => ({
      value: d.key,
      label: d.memory_mb > 0 ? `${d.description} · ${(d.memory_mb / 1024).toFixed(1)} ГБ` : d.description,
    })),
  ];
  if (!choices.some((c) => c.value === stored)) choices.push({ value: stored, label: "Выбранное устройство недоступно" });
  return choices;
}
