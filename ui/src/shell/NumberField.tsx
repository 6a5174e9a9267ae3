// A number field re-created whenever the stored value changes or its own
// write succeeds, so it then shows what the backend stored; after a refusal
// it keeps what the user typed. On leaving it, `parse` turns the text into
// the value to write, or null to write nothing.
import { useState } from "react";

export function NumberField(props: {
  id: string;
  stored: number;
  range: [number, number, number];
  disabled?: boolean;
  parse: (text: string) => number | null;
  write: (value: number) => Promise<string | null>;
}) {
  const [generation, setGeneration] = useState(0);
  const [min, max, step] = props.range;
  return (
    <input
      key={`${props.stored}:${generation}`}
      type="number"
      className="text-input"
      style={{ width: 90, flex: "none" }}
      id={props.id}
      min={min}
      max={max}
      step={step}
      defaultValue={props.stored}
      disabled={props.disabled}
      onBlur={(event) => {
        const value = props.parse(event.currentTarget.value);
        if (value === null || !Number.isFinite(value) || value === props.stored) return;
        void props.write(value).then((message) => {
          if (message === null) setGeneration((g) => g + 1);
        });
      }}
    />
  );
}

/** The nearest whole number of the text (halves up); an empty text too reads as 0. */
export const wholeNumber = (text: string): number => Math.round(Number(text));

/** As `wholeNumber`, but an empty or unreadable text gives nothing to write. */
export const wholeNumberOrNothing = (text: string): number | null => (text.trim() === "" ? null : wholeNumber(text));
