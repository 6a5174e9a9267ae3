// One hotkey: its chip, the edit and reset buttons, and the capture dialog
// that records a new combination from the page's own keyboard events and
// from the backend's global hook at once.
import { useEffect, useState } from "react";

import { AliveScope, errorText } from "../../alive";
import { commands, events } from "../../bindings";
import { EditIcon, RefreshIcon } from "../../shell/icons";
import { captureStep, idleCapture, keyStateFromEvent, type CaptureState, type KeyState } from "./keys";

export interface HotkeyControlProps {
  id: string;
  title: string;
  value: string;
  /** Saves the combination: null on success, else the message. */
  onCommit: (combination: string) => Promise<string | null>;
  onReset: () => void;
}

export function HotkeyControl(props: HotkeyControlProps) {
  const [editing, setEditing] = useState(false);
  return (
    <div className="hotkey-control">
      <span className="hotkey-chip" id={props.id}>
        {props.value}
      </span>
      <button
        type="button"
        className="icon-btn"
        aria-label={"Изменить: " + props.title}
        title="Изменить сочетание клавиш"
        onClick={() => setEditing(true)}
      >
        <EditIcon />
      </button>
      <button
        type="button"
        className="icon-btn"
        aria-label={"Сбросить: " + props.title}
        title="Сбросить к значению по умолчанию"
        onClick={props.onReset}
      >
        <RefreshIcon />
      </button>
      {editing ? <CaptureDialog id={props.id} onCommit={props.onCommit} onClose={() => setEditing(false)} /> : null}
    </div>
  );
}

// Capture runs while the dialog waits: it ends with a committed
// combination, with the dialog, or when the page goes away.
function useCapture(waiting: boolean, onCaptured: (combination: string) => void, onStartError: (text: string) => void) {
  useEffect(() => {
    if (!waiting) return;
    let state: CaptureState = idleCapture;
    let ended = false;
    const scope = new AliveScope();

    const feed = (record: KeyState) => {
      if (ended) return;
      const step = captureStep(state, record);
      state = step.state;
      if (step.commit !== null) {
        end();
        onCaptured(step.commit);
      }
    };
    const keyListener = (pressed: boolean) => (event: KeyboardEvent) => {
      const record = keyStateFromEvent(event, pressed);
      if (!record) return; // not a hotkey key: left to its default handling
      event.preventDefault();
      event.stopImmediatePropagation();
      if (!event.repeat) feed(record);
    };
    const onKeyDown = keyListener(true);
    const onKeyUp = keyListener(false);
    const onBlur = () => {
      state = idleCapture;
    };
    const end = () => {
      if (ended) return;
      ended = true;
      window.removeEventListener("keydown", onKeyDown, true);
      window.removeEventListener("keyup", onKeyUp, true);
      window.removeEventListener("blur", onBlur);
      window.removeEventListener("pagehide", end);
      scope.end();
      commands.stopShortcutCapture().catch(() => undefined);
    };

    window.addEventListener("keydown", onKeyDown, true);
    window.addEventListener("keyup", onKeyUp, true);
    window.addEventListener("blur", onBlur);
    // A reload or a closing window never unmounts the dialog.
    window.addEventListener("pagehide", end);
    scope.hold(events.shortcutCaptureEvent.listen((event) => feed(event.payload)));
    commands.startShortcutCapture().then(
      (answer) => {
        if (!ended && answer.status === "error") onStartError(answer.error);
      },
      (failure: unknown) => {
        if (!ended) onStartError(errorText(failure));
      },
    );
    return end;
    // The callbacks are state setters of the dialog.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [waiting]);
}

function CaptureDialog(props: { id: string; onCommit: (combination: string) => Promise<string | null>; onClose: () => void }) {
  const [captured, setCaptured] = useState<string | null>(null);
  const [startError, setStartError] = useState<string | null>(null);
  const [saveError, setSaveError] = useState("");
  const [saving, setSaving] = useState(false);
  useCapture(captured === null, setCaptured, setStartError);
  const titleId = props.id + "-modal-title";

  const save = async () => {
    if (captured === null) return;
    setSaving(true);
    const message = await props.onCommit(captured);
    setSaving(false);
    if (message === null) props.onClose();
    else setSaveError(message);
  };

  return (
    <div className="modal-backdrop">
      <div className="modal" role="dialog" aria-modal="true" aria-labelledby={titleId}>
        <h2 className="modal-title" id={titleId}>
          Изменить сочетание клавиш
        </h2>
        {captured === null ? (
          <div className="modal-body">
            <p className="modal-hint">Нажмите новую комбинацию клавиш…</p>
            <span className="spinner" aria-hidden="true" />
            <p className="status-line" role="status" aria-live="polite">
              Ожидание комбинации…
            </p>
            {startError ? (
              <p className="field-error" role="alert">
                {startError}
              </p>
            ) : null}
            <div className="modal-actions">
              <button type="button" className="btn-secondary" onClick={props.onClose}>
                Отмена
              </button>
            </div>
          </div>
        ) : (
          <div className="modal-body">
            <p className="modal-hint">Новая комбинация:</p>
            <span className="hotkey-chip hotkey-chip-lg">{captured}</span>
            <p className="field-error" role="alert" aria-live="polite">
              {saveError}
            </p>
            <div className="modal-actions">
              <button type="button" className="btn-secondary" onClick={props.onClose}>
                Отмена
              </button>
              <button type="button" className="btn-primary" disabled={saving} onClick={() => void save()}>
                Сохранить
              </button>
            </div>
          </div>
        )}
      </div>
    </div>
  );
}
