// One stored dictation: its meta line with copy, pin and delete, and the
// text in full with its line breaks.
import type { HistoryEntry } from "../../bindings";
import { TrashIcon } from "../../shell/icons";
import { historyMeta } from "./format";

export function HistoryRow(props: {
  entry: HistoryEntry;
  copied: boolean;
  onCopy: () => void;
  onPin: () => void;
  onDelete: () => void;
}) {
  const { entry } = props;
  return (
    <li className="history-row">
      <div className="row-title-line" style={{ justifyContent: "space-between" }}>
        <span className="history-meta">{historyMeta(entry)}</span>
        <span className="list-row-side">
          <button type="button" className="btn-small" onClick={props.onCopy}>
            {props.copied ? "Скопировано" : "Скопировать"}
          </button>
          <button
            type="button"
            className={entry.pinned ? "btn-small btn-small--primary" : "btn-small"}
            aria-pressed={entry.pinned}
            title="Закреплённые записи не удаляются автоматически"
            onClick={props.onPin}
          >
            {entry.pinned ? "Закреплено" : "Закрепить"}
          </button>
          <button type="button" className="icon-btn" aria-label="Удалить запись" title="Удалить" onClick={props.onDelete}>
            <TrashIcon />
          </button>
        </span>
      </div>
      <div className="history-text">{entry.text}</div>
    </li>
  );
}
