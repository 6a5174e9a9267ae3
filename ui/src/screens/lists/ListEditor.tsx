// One editor for the three word lists: a form that adds or edits one entry,
// its error line, and the stored list with edit and delete per row. Rows
// are known by their position in the list shown.
import { useState, type ReactNode } from "react";

import { EmptyState, PageHeader } from "../../shell/components";
import { EditIcon, TrashIcon } from "../../shell/icons";
import { editingAfterDelete, listCap, listFullMessage, listWith, otherItems, type ListItem } from "./rules";

export interface ListField {
  name: string;
  placeholder: string;
  maxLength: number;
  multiline?: boolean;
}

export interface ListConfig<I extends ListItem> {
  title: string;
  description: string;
  fields: readonly ListField[];
  empty: string;
  addLabel: string;
  row(item: I): { title: string; sub?: string };
  /** The words naming an item in its buttons' labels. */
  describe(item: I): string;
  validate(item: I, others: readonly I[]): string | null;
}

export interface ListEditorProps<I extends ListItem> {
  config: ListConfig<I>;
  items: readonly I[];
  /** Saves a whole new list; null when stored, else the message. */
  onChange(items: I[]): Promise<string | null>;
}

const emptyTexts = (fields: readonly ListField[]) => Object.fromEntries(fields.map((f) => [f.name, ""]));

export function ListEditor<I extends ListItem>({ config, items, onChange }: ListEditorProps<I>) {
  const [texts, setTexts] = useState<Record<string, string>>(() => emptyTexts(config.fields));
  const [editing, setEditing] = useState<number | null>(null);
  const [error, setError] = useState<string | null>(null);
  const multiline = config.fields.some((f) => f.multiline);

  const reset = () => {
    setTexts(emptyTexts(config.fields));
    setEditing(null);
    setError(null);
  };

  const submit = async () => {
    const item = Object.fromEntries(config.fields.map((f) => [f.name, (texts[f.name] ?? "").trim()])) as I;
    const invalid = config.validate(item, otherItems(items, editing));
    if (invalid !== null) return setError(invalid);
    // The store would keep only the first entries and drop this one unsaid.
    if (editing === null && items.length >= listCap) return setError(listFullMessage);
    const message = await onChange(listWith(items, editing, item));
    if (message !== null) setError(message);
    else reset();
  };

  const edit = (index: number) => {
    const item = items[index];
    setTexts(Object.fromEntries(config.fields.map((f) => [f.name, item[f.name] ?? ""])));
    setEditing(index);
    setError(null);
  };

  const remove = async (index: number) => {
    const message = await onChange(items.filter((_, i) => i !== index));
    setError(message);
    if (message !== null) return;
    const next = editingAfterDelete(editing, index);
    if (next === "reset") reset();
    else setEditing(next);
  };

  const inputs = config.fields.map((f) => {
    const common = {
      id: "list-" + f.name,
      placeholder: f.placeholder,
      "aria-label": f.placeholder,
      maxLength: f.maxLength,
      value: texts[f.name] ?? "",
      onChange: (event: { currentTarget: { value: string } }) => {
        const value = event.currentTarget.value;
        setTexts((old) => ({ ...old, [f.name]: value }));
      },
    };
    return f.multiline ? (
      <textarea key={f.name} className="text-area" {...common} />
    ) : (
      <input key={f.name} type="text" className="text-input" autoComplete="off" {...common} />
    );
  });
  const buttons: ReactNode = (
    <>
      <button type="submit" className="btn-primary">
        {editing === null ? config.addLabel : "Сохранить изменения"}
      </button>
      {editing !== null ? (
        <button type="button" className="btn-secondary" onClick={reset}>
          Отмена
        </button>
      ) : null}
    </>
  );

  return (
    <>
      <PageHeader title={config.title} description={config.description} />
      {/* Enter in a single-line field submits the form; in a text area it starts a new line. */}
      <form
        className={multiline ? "snippet-form" : "add-row"}
        onSubmit={(event) => {
          event.preventDefault();
          void submit();
        }}
      >
        {inputs}
        {multiline ? <div className="snippet-actions">{buttons}</div> : buttons}
      </form>
      <p className="field-error" aria-live="polite">
        {error ?? ""}
      </p>
      <div className="card">
        {items.length === 0 ? (
          <EmptyState>{config.empty}</EmptyState>
        ) : (
          <ul className="plain-list">
            {items.map((item, index) => {
              const { title, sub } = config.row(item);
              const name = config.describe(item);
              return (
                <li key={index + ":" + title} className="list-row">
                  <div className="list-row-main">
                    <div className="list-row-text">{title}</div>
                    {sub !== undefined ? (
                      <div className="list-row-sub" style={{ whiteSpace: "pre-line" }}>
                        {sub}
                      </div>
                    ) : null}
                  </div>
                  <div className="list-row-side">
                    <button type="button" className="icon-btn" aria-label={"Редактировать " + name} title="Редактировать" onClick={() => edit(index)}>
                      <EditIcon />
                    </button>
                    <button type="button" className="icon-btn" aria-label={"Удалить " + name} title="Удалить" onClick={() => void remove(index)}>
                      <TrashIcon />
                    </button>
                  </div>
                </li>
              );
            })}
          </ul>
        )}
      </div>
    </>
  );
}
