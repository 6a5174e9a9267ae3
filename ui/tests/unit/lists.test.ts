// The word lists' validation and the editor's index bookkeeping.
import { describe, expect, it } from "vitest";

import { editingAfterDelete, listWith, otherItems, validateReplacement, validateSnippet, validateWord } from "../../src/screens/lists/rules";

describe("validation", () => {
  it.each<[string, string[], string | null]>([
    ["", [], "Введите слово или фразу."],
    ["Кот", ["кот"], "Это слово уже есть в словаре."],
    ["ß", ["SS"], null],
    ["Ёж", ["ёж"], "Это слово уже есть в словаре."],
    ["кот", ["кошка"], null],
  ])("word %j among %j", (word, others, error) => {
    expect(validateWord({ word }, others.map((w) => ({ word: w })))).toBe(error);
  });

  it.each<[string, string, string[], string | null]>([
    ["", "x", [], "Укажите, что заменять."],
    ["GPT", "gpt", [], "«Откуда» и «Куда» совпадают."],
    // Equal sides win over a duplicate.
    ["GPT", "gpt", ["gpt"], "«Откуда» и «Куда» совпадают."],
    ["клод", "Claude", ["КЛОД"], "Правило для этой фразы уже есть."],
    ["лишнее", "", [], null],
  ])("replacement %j → %j among %j", (from, to, others, error) => {
    expect(validateReplacement({ from, to }, others.map((f) => ({ from: f, to: "-" })))).toBe(error);
  });

  it.each<[string, string, string[], string | null]>([
    ["", "", [], "Введите фразу-триггер."],
    ["", "текст", [], "Введите фразу-триггер."],
    ["подпись", "", [], "Введите текст шаблона."],
    ["Подпись", "текст", ["подпись"], "Шаблон с такой фразой уже есть."],
    // The store would collapse the inner run and drop the new one.
    ["моя  подпись", "текст", ["моя подпись"], "Шаблон с такой фразой уже есть."],
    ["моя\tподпись", "текст", ["МОЯ ПОДПИСЬ"], "Шаблон с такой фразой уже есть."],
    ["моя подпись", "текст", ["мояподпись"], null],
  ])("snippet %j / %j among %j", (trigger, text, others, error) => {
    expect(validateSnippet({ trigger, text }, others.map((t) => ({ trigger: t, text: "x" })))).toBe(error);
  });
});

describe("index bookkeeping", () => {
  const items = ["a", "b", "c", "d"];

  it("leaves out the edited item and puts the new one back in its place, or at the end", () => {
    expect(otherItems(items, 2)).toEqual(["a", "b", "d"]);
    expect(otherItems(items, null)).toEqual(items);
    expect(listWith(items, 2, "C")).toEqual(["a", "b", "C", "d"]);
    expect(listWith(items, 0, "A")).toEqual(["A", "b", "c", "d"]);
    expect(listWith(items, 3, "D")).toEqual(["a", "b", "c", "D"]);
    expect(listWith(items, null, "e")).toEqual(["a", "b", "c", "d", "e"]);
    // Unchanged: the same list.
    expect(listWith(items, 1, "b")).toEqual(items);
  });

  it.each<[number | null, number, number | null | "reset"]>([
    [2, 0, 1],
    [2, 2, "reset"],
    [2, 3, 2],
    [null, 1, null],
  ])("editing %s after deleting %d is %s", (editing, deleted, next) => expect(editingAfterDelete(editing, deleted)).toBe(next));
});
