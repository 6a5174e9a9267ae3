// The device lists of the Settings screen: microphones (refreshed on focus,
// on "microphones-changed-event" and on demand), output devices (on focus)
// and compute devices (once, with a loading flag).
import { useCallback, useRef, useState } from "react";

import { errorText, useAlive, type AliveScope } from "../alive";
import { commands, events, type ComputeDevice, type MicrophoneInfo, type OutputDevice } from "../bindings";

function onWindowFocus(scope: AliveScope, fn: () => void) {
  const handler = scope.guard(fn);
  window.addEventListener("focus", handler);
  scope.onEnd(() => window.removeEventListener("focus", handler));
}

export function useMicrophones() {
  const [microphones, setMicrophones] = useState<MicrophoneInfo[]>([]);
  const [error, setError] = useState<string | null>(null);
  const scopeRef = useRef<AliveScope | null>(null);

  const refresh = useCallback(async () => {
    const scope = scopeRef.current;
    if (!scope?.current) return;
    try {
      const answer = await commands.listMicrophones();
      if (!scope.current) return;
      if (answer.status === "ok") {
        setMicrophones(answer.data);
        setError(null);
      } else {
        setError(answer.error);
      }
    } catch (failure) {
      if (scope.current) setError(errorText(failure));
    }
  }, []);

  useAlive((scope) => {
    scopeRef.current = scope;
    void refresh();
    scope.hold(events.microphonesChangedEvent.listen(scope.guard(() => void refresh())));
    onWindowFocus(scope, () => void refresh());
  }, []);

  return { microphones, error, refresh };
}

export function useOutputDevices(): OutputDevice[] {
  const [devices, setDevices] = useState<OutputDevice[]>([]);
  useAlive((scope) => {
    const load = () =>
      commands.listOutputDevices().then(
        scope.guard((answer) => {
          if (answer.status === "ok") setDevices(answer.data);
        }),
        () => undefined, // the list stays as it was
      );
    void load();
    onWindowFocus(scope, () => void load());
  }, []);
  return devices;
}

export function useComputeDevices() {
  const [devices, setDevices] = useState<ComputeDevice[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [loading, setLoading] = useState(true);
  useAlive((scope) => {
    setLoading(true);
    commands
      .listComputeDevices()
      .then(
        scope.guard((answer) => {
          if (answer.status === "ok") setDevices(answer.data);
          else setError(answer.error);
        }),
        scope.guard((failure: unknown) => setError(errorText(failure))),
      )
      .finally(scope.guard(() => setLoading(false)));
  }, []);
  return { devices, error, loading };
}
