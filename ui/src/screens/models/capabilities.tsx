// The capabilities a model can be filtered by and is badged with, in the
// order of the filter buttons and of the badges. Timestamps are neither.
import type { ReactNode } from "react";

import type { ModelCapabilities } from "../../bindings";
import { Outline } from "../../shell/icons";

export type CapabilityKey = Exclude<keyof ModelCapabilities, "timestamps">;

export interface CapabilityDescriptor {
  key: CapabilityKey;
  /** Badge label and button tooltip. */
  label: string;
  /** Filter button text. */
  short: string;
  icon: ReactNode;
}

const icon = (drawing: ReactNode) => (
  <Outline size={14} stroke={1.9}>
    {drawing}
  </Outline>
);

export const capabilityDescriptors: readonly CapabilityDescriptor[] = [
  {
    key: "streaming",
    label: "Потоковое распознавание: текст появляется во время речи",
    short: "Потоковое",
    // A waveform of vertical bars.
    icon: icon(<path d="M4 10v4M8 6v12M12 3v18M16 7v10M20 10v4" />),
  },
  {
    key: "translate",
    label: "Перевод на английский",
    short: "Перевод",
    // A script sign beside a letter A.
    icon: icon(<path d="M3 5h8M7 3v2M5 5c0 4 2.5 6.5 5 7.5M9 5c-.5 3.5-2.5 6-6 7.5M12.5 21l4-10 4 10M14 17.5h5" />),
  },
  {
    key: "language_detection",
    label: "Автоопределение языка",
    short: "Автоязык",
    // A globe.
    icon: icon(
      <>
        <circle cx="12" cy="12" r="9" />
        <path d="M3 12h18M12 3c2.5 2.5 3.8 5.5 3.8 9s-1.3 6.5-3.8 9c-2.5-2.5-3.8-5.5-3.8-9S9.5 5.5 12 3z" />
      </>,
    ),
  },
];
