// The page's side of the host bridge: invoke, listen (with its target
// option), once and emit over window.__VOCARIN_IPC__, which the host
// injects before the page's scripts run.

interface HostBridge {
  invoke(cmd: string, args?: unknown): Promise<unknown>;
  registerCallback(fn: (value: unknown) => void, once: boolean): number;
  forgetCallback(handle: number): void;
  removeListener(event: string, id: number): void;
}

declare global {
  interface Window {
    __VOCARIN_IPC__?: HostBridge;
  }
}

function bridge(): HostBridge {
  const host = window.__VOCARIN_IPC__;
  if (!host) throw new Error("the IPC bridge is not available");
  return host;
}

/** Calls a backend command; a backend refusal rejects with its plain value. */
export function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return bridge().invoke(cmd, args) as Promise<T>;
}

/** Where an event is listened for: every window, or one by its label. */
export type EventTargetRecord = { kind: "Any" } | { kind: "AnyLabel"; label: string } | { kind: string; label?: string };

export interface DeliveredEvent<T> {
  event: string;
  /** The listener id the host gave this registration. */
  id: number;
  payload: T;
}

export type EventCallback<T> = (event: DeliveredEvent<T>) => void;
export type UnlistenFn = () => void;

export interface ListenOptions {
  /** A window label, or a target record passed on unchanged. */
  target?: string | EventTargetRecord;
}

function unlistenById(event: string, id: number): Promise<void> {
  bridge().removeListener(event, id);
  return invoke<void>("event:unlisten", { event, id });
}

export async function listen<T>(event: string, handler: EventCallback<T>, options: ListenOptions = {}): Promise<UnlistenFn> {
  const target: EventTargetRecord =
    typeof options.target === "string" ? { kind: "AnyLabel", label: options.target } : (options.target ?? { kind: "Any" });
  const handle = bridge().registerCallback((frame) => handler(frame as DeliveredEvent<T>), false);
  const id = await invoke<number>("event:listen", { event, target, handler: handle });
  return () => {
    void unlistenById(event, id);
  };
}

/** Delivers at most one event: unlistens by the delivered id, then calls the handler. */
export function once<T>(event: string, handler: EventCallback<T>, options: ListenOptions = {}): Promise<UnlistenFn> {
  return listen<T>(
    event,
    (delivered) => {
      void unlistenById(event, delivered.id);
      handler(delivered);
    },
    options,
  );
}

export function emit(event: string, payload?: unknown): Promise<void> {
  return invoke<void>("event:emit", { event, payload: payload ?? null });
}

/** A window or web-view handle with its own listen, once and emit. */
export interface WindowHandle {
  listen<T>(event: string, handler: EventCallback<T>): Promise<UnlistenFn>;
  once<T>(event: string, handler: EventCallback<T>): Promise<UnlistenFn>;
  emit(event: string, payload?: unknown): Promise<void>;
}

export interface EventOps<T> {
  listen(handler: EventCallback<T>): Promise<UnlistenFn>;
  once(handler: EventCallback<T>): Promise<UnlistenFn>;
  emit(payload: T): Promise<void>;
}

/** One entry of the event map: the three operations, or bound to a handle when called with one. */
export type EventEntry<T> = EventOps<T> & ((handle: WindowHandle) => EventOps<T>);

export function bindEvent<T>(name: string): EventEntry<T> {
  const bound = (handle: WindowHandle): EventOps<T> => ({
    listen: (handler) => handle.listen<T>(name, handler),
    once: (handler) => handle.once<T>(name, handler),
    emit: (payload) => handle.emit(name, payload),
  });
  const ops: EventOps<T> = {
    listen: (handler) => listen<T>(name, handler),
    once: (handler) => once<T>(name, handler),
    emit: (payload) => emit(name, payload),
  };
  return Object.assign(bound, ops);
}
