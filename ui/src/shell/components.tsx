// The small pieces every screen is built from.
import { useId, type ReactNode } from "react";

import { settingDescriptors, type SettingRowName } from "../labels";
import { InfoIcon } from "./icons";

export function PageHeader({ title, description }: { title: string; description?: string }) {
  return (
    <>
      <h1 className="page-title">{title}</h1>
      {description ? <p className="page-desc">{description}</p> : null}
    </>
  );
}

export function Group({ label, children }: { label?: string; children: ReactNode }) {
  return (
    <section className="group">
      {label ? <div className="group-label">{label}</div> : null}
      {children}
    </section>
  );
}

export function EmptyState({ children }: { children: ReactNode }) {
  return <p className="empty-state">{children}</p>;
}

export type BadgeKind = "ok" | "none" | "error";

export function StatusBadge({ kind, children }: { kind: BadgeKind; children: ReactNode }) {
  return <span className={`status-badge status-badge--${kind}`}>{children}</span>;
}

export function InfoTip({ text }: { text: string }) {
  const id = useId();
  return (
    <span className="info-tip">
      <button type="button" className="info-tip-btn" aria-label="Подробнее" aria-describedby={id}>
        <InfoIcon />
      </button>
      <span role="tooltip" className="info-tip-bubble" id={id}>
        {text}
      </span>
    </span>
  );
}

export function ToggleSwitch(props: { id: string; checked: boolean; onChange: (next: boolean) => void; disabled?: boolean }) {
  return (
    <button
      type="button"
      id={props.id}
      role="switch"
      aria-checked={props.checked}
      className="toggle"
      disabled={props.disabled}
      onClick={() => props.onChange(!props.checked)}
    >
      <span className="toggle-knob" />
    </button>
  );
}

export function SettingRow(props: {
  name: SettingRowName;
  controlId: string;
  error?: string | null;
  disabledReason?: string | null;
  children: ReactNode;
}) {
  const descriptor = settingDescriptors[props.name];
  return (
    <div className="row">
      <div className="row-main">
        <div className="row-title-line">
          <label className="row-title" htmlFor={props.controlId}>
            {descriptor.label}
          </label>
          <InfoTip text={descriptor.description} />
        </div>
        {props.disabledReason ? <p className="row-note">{props.disabledReason}</p> : null}
        {props.error ? (
          <p className="row-error" role="alert">
            {props.error}
          </p>
        ) : null}
      </div>
      <div className="row-control">{props.children}</div>
    </div>
  );
}

/** A row with a plain title (and an optional tip) beside its control. */
export function PlainRow(props: { title: string; tip?: string; valueClass?: string; children: ReactNode }) {
  return (
    <div className="row">
      <div className="row-main">
        <div className="row-title-line">
          <span className="row-title">{props.title}</span>
          {props.tip ? <InfoTip text={props.tip} /> : null}
        </div>
      </div>
      <div className={props.valueClass ? "row-control " + props.valueClass : "row-control"}>{props.children}</div>
    </div>
  );
}

/** An alert paragraph for a command's error text; nothing without one. */
export function Alert({ text }: { text: string | null | undefined }) {
  return text ? (
    <p className="field-error" role="alert">
      {text}
    </p>
  ) : null;
}
