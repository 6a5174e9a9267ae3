// Outline drawings on a 24 × 24 view box in the current text colour,
// hidden from assistive technology.
import type { ReactNode } from "react";

export type TabId = "settings" | "models" | "history" | "dictionary" | "replacements" | "snippets" | "stats" | "diagnostics";

export function Outline({ size, stroke = 1.8, children }: { size: number; stroke?: number; children: ReactNode }) {
  return (
    <svg
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth={stroke}
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
      focusable="false"
    >
      {children}
    </svg>
  );
}

const tabDrawings: Record<Exclude<TabId, "dictionary">, ReactNode> = {
  // A small circle with eight short rays.
  settings: (
    <>
      <circle cx="12" cy="12" r="3.5" />
      <path d="M12 2.5v3M12 18.5v3M2.5 12h3M18.5 12h3M5.3 5.3l2.1 2.1M16.6 16.6l2.1 2.1M5.3 18.7l2.1-2.1M16.6 7.4l2.1-2.1" />
    </>
  ),
  // A chip: a rounded square with two pins on each side.
  models: (
    <>
      <rect x="6" y="6" width="12" height="12" rx="2.5" />
      <path d="M10 3v3M14 3v3M10 18v3M14 18v3M3 10h3M3 14h3M18 10h3M18 14h3" />
    </>
  ),
  // A clock face with two hands.
  history: (
    <>
      <circle cx="12" cy="12" r="9" />
      <path d="M12 7v5l3.5 2" />
    </>
  ),
  // Two opposed horizontal arrows, one above the other.
  replacements: <path d="M4 8h15M15 4l4 4-4 4M20 16H5M9 12l-4 4 4 4" />,
  // A page with a folded corner and two text lines.
  snippets: (
    <>
      <path d="M6 3h8l4 4v14H6z" />
      <path d="M14 3v4h4M9 12h6M9 16h6" />
    </>
  ),
  // Three vertical bars of different heights.
  stats: <path d="M6 20v-7M12 20V5M18 20v-11" />,
  // A pulse line.
  diagnostics: <path d="M3 12h4l2.5-6 4 12 2.5-6H21" />,
};

/** The 18-unit icon of a tab; the word list tab shows the text "Aa". */
export function NavIcon({ tab }: { tab: TabId }) {
  if (tab === "dictionary") {
    return (
      <span className="nav-icon nav-icon-text" aria-hidden="true">
        Aa
      </span>
    );
  }
  return (
    <span className="nav-icon" aria-hidden="true">
      <Outline size={18}>{tabDrawings[tab]}</Outline>
    </span>
  );
}

export function RefreshIcon() {
  return (
    <Outline size={14}>
      <path d="M20 12a8 8 0 1 1-2.3-5.7" />
      <path d="M20 4v4.5h-4.5" />
    </Outline>
  );
}

export function EditIcon() {
  return (
    <Outline size={14}>
      <path d="M4 20h4L19 9l-4-4L4 16z" />
      <path d="M13.5 6.5l4 4" />
    </Outline>
  );
}

export function TrashIcon() {
  return (
    <Outline size={14}>
      <path d="M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13M10 11v6M14 11v6" />
    </Outline>
  );
}

/** The information sign: a circle with a short stem and a dot above it. */
export function InfoIcon() {
  return (
    <Outline size={14}>
      <circle cx="12" cy="12" r="9.5" />
      <path d="M12 11v6M12 7.5v.01" />
    </Outline>
  );
}
