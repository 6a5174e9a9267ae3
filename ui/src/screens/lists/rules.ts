// The rules of the three word lists: what an entry may be before it is
// sent, and where the edited entry sits after a submit or a delete.
import type { Replacement, Snippet } from "../../bindings";

/** The most entries the settings store keeps in one list. */
export const listCap = 500;
export const listFullMessage = "В списке уже 500 записей — больше сохранить нельзя.";

export type WordItem = { word: string };
export type ListItem = Record<string, string>;

// Equal after full Unicode lower-casing, nothing else folded.
const same = (a: string, b: string) => a.toLowerCase() === b.toLowerCase();

export function validateWord(item: WordItem, others: readonly WordItem[]): string | null {
  if (item.word === "") return "Введите слово или фразу.";
  if (others.some((o) => same(o.word, item.word))) return "Это слово уже есть в словаре.";
  return null;
}

export function validateReplacement(item: Replacement, others: readonly Replacement[]): string | null {
  if (item.from === "") return "Укажите, что заменять.";
  if (same(item.from, item.to)) return "«Откуда» и «Куда» совпадают.";
  if (others.some((o) => same(o.from, item.from))) return "Правило для этой фразы уже есть.";
  return null;
}

// The store collapses every white-space run of a trigger to one space, so
// two triggers that differ only there are one trigger to it.
const collapse = (text: string) => text.replace(/\s+/g, " ");

export function validateSnippet(item: Snippet, others: readonly Snippet[]): string | null {
  if (item.trigger === "") return "Введите фразу-триггер.";
  if (item.text === "") return "Введите текст шаблона.";
  const trigger = collapse(item.trigger);
  if (others.some((o) => same(collapse(o.trigger), trigger))) return "Шаблон с такой фразой уже есть.";
  return null;
}

/** Every item except the one being edited. */
export function otherItems<I>(items: readonly I[], editing: number | null): I[] {
  return items.filter((_, i) => i !== editing);
}

/** The list to send: the edited item back in its place, or a new one at the end. */
export function listWith<I>(items: readonly I[], editing: number | null, item: I): I[] {
  const others = otherItems(items, editing);
  if (editing === null || editing > others.length) return [...others, item];
  return [...others.slice(0, editing), item, ...others.slice(editing)];
}

/** The editing index after item `deleted` went: "reset" when it was the edited one. */
export function editingAfterDelete(editing: number | null, deleted: number): number | null | "reset" {
  if (editing === null) return null;
  if (editing === deleted) return "reset";
  return editing > deleted ? editing - 1 : editing;
}
