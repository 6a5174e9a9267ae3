// The model list of a screen: the models as the backend lists them, the
// download progress per model, the shown error, and the actions on a model.
// Refreshed on mount, on every model state event and when the window gains
// the focus.
import { useCallback, useRef, useState } from "react";

import { commandError, errorText, useAlive, type AliveScope } from "../alive";
import { commands, events, type ModelDownloadProgressEvent, type ModelInfo, type Result } from "../bindings";

export interface ModelsHook {
  models: ModelInfo[];
  progress: ReadonlyMap<string, ModelDownloadProgressEvent>;
  /** The action error when there is one, else the list error. */
  error: string | null;
  refresh(): Promise<void>;
  download(id: string): Promise<void>;
  downloadAndSelect(id: string): Promise<void>;
  cancel(id: string): Promise<void>;
  select(id: string): Promise<void>;
  remove(id: string): Promise<void>;
  openFolder(): Promise<void>;
}

export function useModels(): ModelsHook {
  const [models, setModels] = useState<ModelInfo[]>([]);
  const [progress, setProgress] = useState<ReadonlyMap<string, ModelDownloadProgressEvent>>(new Map());
  const [listError, setListError] = useState<string | null>(null);
  const [actionError, setActionError] = useState<string | null>(null);
  const scopeRef = useRef<AliveScope | null>(null);

  const refresh = useCallback(async () => {
    const scope = scopeRef.current;
    const alive = () => scope === null || scope.current;
    try {
      const answer = await commands.getModels();
      if (!alive()) return;
      if (answer.status === "ok") {
        setModels(answer.data);
        setListError(null);
      } else {
        setListError(answer.error);
      }
    } catch (failure) {
      if (alive()) setListError(errorText(failure));
    }
  }, []);

  const action = useCallback(
    async (send: () => Promise<Result<null, string>>) => {
      setActionError(await commandError(send));
      await refresh();
    },
    [refresh],
  );

  useAlive((scope) => {
    scopeRef.current = scope;
    void refresh();
    scope.hold(
      events.modelStateEvent.listen(
        scope.guard((e) => {
          void refresh();
          const { kind, model_id } = e.payload;
          if (kind !== "download_started" && kind !== "verifying") {
            setProgress((old) => {
              if (!old.has(model_id)) return old;
              const next = new Map(old);
              next.delete(model_id);
              return next;
            });
          }
        }),
      ),
    );
    scope.hold(
      events.modelDownloadProgressEvent.listen(
        scope.guard((e) => setProgress((old) => new Map(old).set(e.payload.model_id, e.payload))),
      ),
    );
    const onFocus = scope.guard(() => void refresh());
    window.addEventListener("focus", onFocus);
    scope.onEnd(() => window.removeEventListener("focus", onFocus));
  }, []);

  return {
    models,
    progress,
    error: actionError ?? listError,
    refresh,
    download: (id) => action(() => commands.downloadModel(id)),
    downloadAndSelect: (id) => action(() => commands.downloadAndSelectModel(id)),
    cancel: (id) => action(() => commands.cancelModelDownload(id)),
    select: (id) => action(() => commands.setActiveModel(id)),
    remove: (id) => action(() => commands.deleteModel(id)),
    openFolder: () => action(() => commands.openModelsFolder()),
  };
}
