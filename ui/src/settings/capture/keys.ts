// Key-state records from the page's keyboard events, and the capture
// step that turns the records of both sources (the page and the backend's
// global hook) into one combination per gesture.
import type { MicrophoneTest, ShortcutCaptureEvent } from "../../bindings";

export type KeyState = ShortcutCaptureEvent;

export interface CaptureState {
  /** Names held, in first-press order. */
  down: readonly string[];
  candidate: string | null;
}

export const idleCapture: CaptureState = { down: [], candidate: null };

const modifierCodes: Record<string, true> = {
  ControlLeft: true,
  ControlRight: true,
  AltLeft: true,
  AltRight: true,
  ShiftLeft: true,
  ShiftRight: true,
  MetaLeft: true,
  MetaRight: true,
};

const namedCodes: Record<string, string> = {
  Space: "space",
  Enter: "enter",
  Tab: "tab",
  Backspace: "backspace",
  Escape: "escape",
  Insert: "insert",
  Delete: "delete",
  Home: "home",
  End: "end",
  PageUp: "pageup",
  PageDown: "pagedown",
  ArrowUp: "up",
  ArrowDown: "down",
  ArrowLeft: "left",
  ArrowRight: "right",
};

/** The hotkey name of a physical key code, null for modifiers and codes outside the table. */
function keyName(code: string): string | null {
  if (code in namedCodes) return namedCodes[code];
  let m = /^Key([A-Z])$/.exec(code);
  if (m) return m[1].toLowerCase();
  m = /^Digit([0-9])$/.exec(code);
  if (m) return m[1];
  m = /^F([1-9]|1[0-9]|2[0-4])$/.exec(code);
  if (m) return "f" + m[1];
  return null;
}

type KeyEventLike = Pick<KeyboardEvent, "code" | "ctrlKey" | "altKey" | "shiftKey" | "metaKey">;

/** The record of a page keyboard event, or null when its key is no hotkey key. */
export function keyStateFromEvent(event: KeyEventLike, pressed: boolean): KeyState | null {
  const modifier = modifierCodes[event.code] === true;
  const key = modifier ? null : keyName(event.code);
  if (!modifier && key === null) return null;
  const modifiers: string[] = [];
  if (event.ctrlKey) modifiers.push("ctrl");
  if (event.altKey) modifiers.push("alt");
  if (event.shiftKey) modifiers.push("shift");
  if (event.metaKey) modifiers.push("super");
  return {
    modifiers,
    key,
    is_key_down: pressed,
    hotkey_string: [...modifiers, ...(key === null ? [] : [key])].join("+"),
  };
}

const modifierNames = ["ctrl", "alt", "shift", "super", "fn"];

/** The next capture state and, once per gesture, the combination to commit. */
export function captureStep(state: CaptureState, record: KeyState): { state: CaptureState; commit: string | null } {
  if (record.is_key_down) {
    const down = [...state.down];
    for (const name of [...record.modifiers, ...(record.key ? [record.key] : [])]) {
      if (!down.includes(name)) down.push(name);
    }
    const candidate = record.hotkey_string !== "" ? record.hotkey_string : state.candidate;
    return { state: { down, candidate }, commit: null };
  }
  const held = state.down.filter(
    (name) => name !== record.key && !(modifierNames.includes(name) && !record.modifiers.includes(name)),
  );
  if (held.length === 0 && state.candidate !== null) return { state: idleCapture, commit: state.candidate };
  return { state: { down: held, candidate: state.candidate }, commit: null };
}

/** The result line of a finished microphone test. */
export function microphoneTestSummary(test: MicrophoneTest): string {
  const peak = Math.round(test.peak * 100) + "%";
  if (test.sound_heard && test.speech_detected) return `Звук и речь слышны (пик ${peak}).`;
  if (test.sound_heard) return `Звук слышен (пик ${peak}).`;
  return `Звука нет (пик ${peak}). Проверьте микрофон.`;
}
