// The settings hook of a screen: loads the settings once, and writes one
// key at a time, strictly one write after another, each showing the whole
// record the backend stored.
import { useCallback, useRef, useState } from "react";

import { errorText, useAlive } from "../alive";
import { commands, type Settings } from "../bindings";

export type SettingsKey = keyof Settings;

export interface SaveError {
  key: string;
  message: string;
}

export interface SettingsHook {
  settings: Settings | null;
  loadError: string | null;
  saveError: SaveError | null;
  /** Writes patch[key]; null on success, else the message. */
  update<K extends SettingsKey>(key: K, patch: Partial<Pick<Settings, K>>): Promise<string | null>;
}

/** A chain of tasks: each starts once every earlier one has settled, whatever its outcome. */
export function createWriteQueue(): <T>(task: () => Promise<T>) => Promise<T> {
  let tail: Promise<unknown> = Promise.resolve();
  return <T>(task: () => Promise<T>) => {
    const run = tail.then(() => task());
    tail = run.then(
      () => undefined,
      () => undefined,
    );
    return run;
  };
}

export function useSettings(): SettingsHook {
  const [settings, setSettings] = useState<Settings | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [saveError, setSaveError] = useState<SaveError | null>(null);
  const latest = useRef<Settings | null>(null);
  const queue = useRef(createWriteQueue());

  useAlive((scope) => {
    commands.getSettings().then(
      scope.guard((answer) => {
        if (answer.status === "ok") {
          latest.current = answer.data;
          setSettings(answer.data);
        } else {
          setLoadError(answer.error);
        }
      }),
      scope.guard((error: unknown) => setLoadError(errorText(error))),
    );
  }, []);

  const update = useCallback(<K extends SettingsKey>(key: K, patch: Partial<Pick<Settings, K>>) => {
    if (latest.current === null) return Promise.resolve(null);
    if (!Object.prototype.hasOwnProperty.call(patch, key) || patch[key] === undefined) {
      return Promise.resolve("Нет значения для настройки " + key);
    }
    const valueJson = JSON.stringify(patch[key]);
    return queue.current(async (): Promise<string | null> => {
      let message: string;
      try {
        const answer = await commands.updateSetting(key, valueJson);
        if (answer.status === "ok") {
          latest.current = answer.data;
          setSettings(answer.data);
          setSaveError(null);
          return null;
        }
        message = answer.error;
      } catch (error) {
        message = errorText(error);
      }
      setSaveError({ key, message });
      return message;
    });
  }, []);

  return { settings, loadError, saveError, update };
}
