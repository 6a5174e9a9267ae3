// The meta line of a stored dictation.
import type { HistoryEntry } from "../../bindings";

export function historyMeta(entry: HistoryEntry): string {
  const created = new Date(entry.created_at);
  const parts = [
    Number.isFinite(entry.created_at) && !Number.isNaN(created.getTime()) ? created.toLocaleString("ru-RU") : "—",
    Number.isFinite(entry.audio_seconds) ? entry.audio_seconds.toFixed(1) + " сек" : "—",
  ];
  if (entry.translated) parts.push("перевод → " + (entry.language || "en"));
  else if (entry.language) parts.push(entry.language);
  if (entry.model) parts.push(entry.model);
  return parts.join(" · ");
}
