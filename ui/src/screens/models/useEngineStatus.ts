// What the speech engine is doing: the last status (read once, then from
// every "engine-status"), the last recognition since mount, and unloading.
import { useCallback, useState } from "react";

import { commandError, useAlive } from "../../alive";
import { commands, events, type EngineStatus, type TranscriptionEvent } from "../../bindings";

export interface EngineStatusHook {
  status: EngineStatus;
  last: TranscriptionEvent | null;
  /** The text of the last failed unload, cleared by a successful one. */
  error: string | null;
  unload(): Promise<void>;
}

const initial: EngineStatus = { state: "unloaded", model_id: null, error: null };

export function useEngineStatus(): EngineStatusHook {
  const [status, setStatus] = useState<EngineStatus>(initial);
  const [last, setLast] = useState<TranscriptionEvent | null>(null);
  const [error, setError] = useState<string | null>(null);

  useAlive((scope) => {
    // A failed read leaves the initial status, unreported.
    commands.getEngineStatus().then(scope.guard(setStatus), () => undefined);
    scope.hold(events.engineStatus.listen(scope.guard((e) => setStatus(e.payload))));
    scope.hold(events.transcriptionEvent.listen(scope.guard((e) => setLast(e.payload))));
  }, []);

  const unload = useCallback(async () => setError(await commandError(() => commands.unloadEngine())), []);

  return { status, last, error, unload };
}
