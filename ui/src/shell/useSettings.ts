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

/**
 * The write path of a settings hook: nothing before the settings have
 * loaded, a message for a patch without the key, otherwise one queued
 * `update_setting` whose answer replaces the whole record.
 */
export class SettingsWriter {
  latest: Settings | null = null;
  private readonly queue = createWriteQueue();

  constructor(private readonly report: { stored(settings: Settings): void; failed(error: SaveError): void }) {}

  update<K extends SettingsKey>(key: K, patch: Partial<Pick<Settings, K>>): Promise<string | null> {
    if (this.latest === null) return Promise.resolve(null);
    if (!Object.prototype.hasOwnProperty.call(patch, key) || patch[key] === undefined) {
      return Promise.resolve("Нет значения для настройки " + key);
    }
    const valueJson = JSON.stringify(patch[key]);
    return this.queue(async (): Promise<string | null> => {
      let message: string;
      try {
        const answer = await commands.updateSetting(key, valueJson);
        if (answer.status === "ok") {
          this.latest = answer.data;
          this.report.stored(answer.data);
          return null;
        }
        message = answer.error;
      } catch (error) {
        message = errorText(error);
      }
      this.report.failed({ key, message });
      return message;
    });
  }
}

export function useSettings(): SettingsHook {
  const [settings, setSettings] = useState<Settings | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [saveError, setSaveError] = useState<SaveError | null>(null);
  const writer = useRef<SettingsWriter | null>(null);
  if (writer.current === null) {
    writer.current = new SettingsWriter({
      stored: (stored) => {
        setSettings(stored);
        setSaveError(null);
      },
      failed: setSaveError,
    });
  }

  useAlive((scope) => {
    commands.getSettings().then(
      scope.guard((answer) => {
        if (answer.status === "ok") {
          writer.current!.latest = answer.data;
          setSettings(answer.data);
        } else {
          setLoadError(answer.error);
        }
      }),
      scope.guard((error: unknown) => setLoadError(errorText(error))),
    );
  }, []);

  const update = useCallback(
    <K extends SettingsKey>(key: K, patch: Partial<Pick<Settings, K>>) => writer.current!.update(key, patch),
    [],
  );

  return { settings, loadError, saveError, update };
}
