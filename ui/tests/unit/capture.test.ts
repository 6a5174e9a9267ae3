// The capture step over records from both sources, the page's key names,
// and the microphone test's summary line.
import { describe, expect, it } from "vitest";

import {
  captureStep,
  idleCapture,
  keyStateFromEvent,
  microphoneTestSummary,
  type CaptureState,
  type KeyState,
} from "../../src/settings/capture/keys";

const rec = (down: boolean, modifiers: string[], key: string | null, hotkey = [...modifiers, ...(key ? [key] : [])].join("+")): KeyState => ({
  modifiers,
  key,
  is_key_down: down,
  hotkey_string: hotkey,
});

function run(records: KeyState[]): { commits: string[]; state: CaptureState } {
  let state = idleCapture;
  const commits: string[] = [];
  for (const r of records) {
    const step = captureStep(state, r);
    state = step.state;
    if (step.commit !== null) commits.push(step.commit);
  }
  return { commits, state };
}

const twice = (records: KeyState[]) => records.flatMap((r) => [r, r]);

describe("captureStep", () => {
  it.each<[string, KeyState[], string[]]>([
    [
      "Ctrl, Alt, Z then all released, every record from page and backend",
      twice([
        rec(true, ["ctrl"], null),
        rec(true, ["ctrl", "alt"], null),
        rec(true, ["ctrl", "alt"], "z"),
        rec(false, ["ctrl", "alt"], "z", "ctrl+alt"),
        rec(false, ["alt"], null),
        rec(false, [], null, ""),
      ]),
      ["ctrl+alt+z"],
    ],
    [
      "a sided backend press last commits its sided string",
      [
        rec(true, ["ctrl"], null),
        rec(true, [], null, "ctrl_left"),
        rec(true, ["ctrl"], "k"),
        rec(true, [], "k", "ctrl_left+k"),
        rec(false, ["ctrl"], "k", "ctrl"),
        rec(false, [], "k", "ctrl_left"),
        rec(false, [], null, ""),
      ],
      ["ctrl_left+k"],
    ],
    ["Ctrl alone", [rec(true, ["ctrl"], null), rec(false, [], null, "")], ["ctrl"]],
    ["Escape alone", [rec(true, [], "escape"), rec(false, [], "escape")], ["escape"]],
    [
      "a modifier is released by the record's list, the key still held",
      [rec(true, ["shift"], null), rec(true, ["shift"], "a"), rec(false, [], null, ""), rec(false, [], "a")],
      ["shift+a"],
    ],
    ["a release with nothing pressed commits nothing", [rec(false, [], "a")], []],
  ])("%s", (_, records, commits) => {
    const out = run(records);
    expect(out.commits).toEqual(commits);
    expect(out.state).toEqual(idleCapture);
  });

  it("keeps the candidate while keys are still held", () => {
    const out = run([rec(true, ["ctrl"], null), rec(true, ["ctrl"], "z"), rec(false, ["ctrl"], "z", "ctrl")]);
    expect(out.commits).toEqual([]);
    expect(out.state).toEqual({ down: ["ctrl"], candidate: "ctrl+z" });
  });
});

const ev = (code: string, flags: Partial<Record<"ctrlKey" | "altKey" | "shiftKey" | "metaKey", boolean>> = {}) => ({
  code,
  ctrlKey: false,
  altKey: false,
  shiftKey: false,
  metaKey: false,
  ...flags,
});

describe("keyStateFromEvent", () => {
  it.each<[string, ReturnType<typeof ev>, boolean, KeyState | null]>([
    ["Ctrl down", ev("ControlLeft", { ctrlKey: true }), true, rec(true, ["ctrl"], null)],
    ["Ctrl up", ev("ControlRight"), false, rec(false, [], null, "")],
    ["all four modifiers in order", ev("KeyZ", { metaKey: true, shiftKey: true, altKey: true, ctrlKey: true }), true,
      rec(true, ["ctrl", "alt", "shift", "super"], "z")],
    ["a digit", ev("Digit7", { altKey: true }), true, rec(true, ["alt"], "7")],
    ["F24", ev("F24"), true, rec(true, [], "f24")],
    ["arrows", ev("ArrowLeft"), false, rec(false, [], "left")],
    ["page down", ev("PageDown"), true, rec(true, [], "pagedown")],
    ["space", ev("Space"), true, rec(true, [], "space")],
    ["Meta is super", ev("MetaLeft", { metaKey: true }), true, rec(true, ["super"], null)],
    ["a keypad key is no hotkey key", ev("Numpad5"), true, null],
    ["F25 is outside the table", ev("F25"), true, null],
    ["a punctuation key is outside the table", ev("Semicolon", { ctrlKey: true }), true, null],
  ])("%s", (_, event, pressed, record) => {
    expect(keyStateFromEvent(event, pressed)).toEqual(record);
  });
});

describe("microphoneTestSummary", () => {
  it.each([
    [{ peak: 0.456, sound_heard: true, speech_detected: true }, "Звук и речь слышны (пик 46%)."],
    [{ peak: 0.02, sound_heard: true, speech_detected: false }, "Звук слышен (пик 2%)."],
    [{ peak: 0, sound_heard: false, speech_detected: false }, "Звука нет (пик 0%). Проверьте микрофон."],
  ])("%o", (test, text) => {
    expect(microphoneTestSummary(test)).toBe(text);
  });
});
