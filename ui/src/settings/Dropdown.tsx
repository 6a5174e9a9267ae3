// A single-choice list with the keyboard map of a combobox: it reports
// only a change of its shown value.
import { useEffect, useRef, useState, type KeyboardEvent } from "react";

import type { Choice } from "./options";

export function Dropdown(props: { id: string; value: string; options: readonly Choice[]; onChange: (value: string) => void }) {
  const { id, value, options, onChange } = props;
  const [open, setOpen] = useState(false);
  const [active, setActive] = useState(0);
  const root = useRef<HTMLDivElement>(null);
  const listId = id + "-list";
  const found = options.findIndex((o) => o.value === value);
  const selected = found < 0 ? 0 : found;
  const shown = options[selected];
  const last = options.length - 1;

  useEffect(() => {
    if (!open) return;
    const outside = (event: MouseEvent) => {
      if (!root.current?.contains(event.target as Node)) setOpen(false);
    };
    document.addEventListener("mousedown", outside);
    return () => document.removeEventListener("mousedown", outside);
  }, [open]);

  const openList = () => {
    setActive(selected);
    setOpen(true);
  };
  const choose = (index: number) => {
    setOpen(false);
    const option = options[index];
    if (option && option.value !== value) onChange(option.value);
  };

  const onKeyDown = (event: KeyboardEvent<HTMLButtonElement>) => {
    switch (event.key) {
      case "ArrowDown":
      case "ArrowUp": {
        event.preventDefault();
        if (!open) openList();
        else setActive((a) => (event.key === "ArrowDown" ? Math.min(last, a + 1) : Math.max(0, a - 1)));
        break;
      }
      case "Home":
      case "End":
        if (open) {
          event.preventDefault();
          setActive(event.key === "Home" ? 0 : last);
        }
        break;
      case "Enter":
      case " ":
        event.preventDefault();
        if (open) choose(active);
        else openList();
        break;
      case "Escape":
        if (open) {
          event.preventDefault();
          setOpen(false);
        }
        break;
      case "Tab":
        setOpen(false);
        break;
    }
  };

  return (
    <div className="dropdown" ref={root}>
      <button
        type="button"
        id={id}
        className="select dropdown-btn"
        role="combobox"
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-controls={listId}
        aria-activedescendant={open ? `${listId}-${active}` : undefined}
        title={shown?.label}
        onClick={() => (open ? setOpen(false) : openList())}
        onKeyDown={onKeyDown}
      >
        {shown?.label}
      </button>
      {open ? (
        <ul className="dropdown-list" role="listbox" id={listId}>
          {options.map((option, index) => (
            <li
              key={option.value}
              id={`${listId}-${index}`}
              role="option"
              aria-selected={index === selected}
              className={
                "dropdown-option" + (index === active ? " is-active" : "") + (index === selected ? " is-selected" : "")
              }
              onMouseEnter={() => setActive(index)}
              onMouseDown={(event) => event.preventDefault()}
              onClick={() => choose(index)}
            >
              {option.label}
            </li>
          ))}
        </ul>
      ) : null}
    </div>
  );
}
