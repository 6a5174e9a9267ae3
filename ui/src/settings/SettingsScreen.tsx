// The Settings screen: seven groups of rows, each write one key through
// the settings hook, each control showing what the backend stored.
import { useEffect, useState } from "react";

import { markAfterFrame, useAlive } from "../alive";
import { commands, type Settings, type ShortcutBindings } from "../bindings";
import {
  activationLabels,
  autoSubmitKeyLabels,
  chineseScriptLabels,
  clipboardLabels,
  listStyleLabels,
  overlayPositionLabels,
  overlayStyleLabels,
  pasteMethodLabels,
  unloadTimeoutLabels,
  type SettingRowName,
} from "../labels";
import { useModels } from "../models/useModels";
import { Group, PageHeader, SettingRow, ToggleSwitch } from "../shell/components";
import { RefreshIcon } from "../shell/icons";
import { NumberField } from "../shell/NumberField";
import { UpdatesCard } from "../shell/updates";
import { useSettings, type SettingsHook, type SettingsKey } from "../shell/useSettings";
import type { Updates } from "../shell/useUpdates";
import { HotkeyControl } from "./capture/HotkeyControl";
import { MicrophoneTestRow } from "./capture/MicrophoneTestRow";
import { useComputeDevices, useMicrophones, useOutputDevices } from "./devices";
import { Dropdown } from "./Dropdown";
import { computeDeviceOptions, languageOptions, type Choice } from "./options";

type BooleanKey = { [K in SettingsKey]: Settings[K] extends boolean ? K : never }[SettingsKey];
type HotkeyRow = "transcribe_binding" | "cancel_binding" | "undo_binding" | "repeat_binding";

const hotkeyRows: readonly { row: HotkeyRow; field: keyof ShortcutBindings; title: string }[] = [
  { row: "transcribe_binding", field: "transcribe", title: "горячая клавиша записи" },
  { row: "cancel_binding", field: "cancel", title: "горячая клавиша отмены" },
  { row: "undo_binding", field: "undo", title: "горячая клавиша отмены вставки" },
  { row: "repeat_binding", field: "repeat", title: "горячая клавиша повторной вставки" },
];

const overlayOff = "Недоступно: окно записи отключено.";
const feedbackOff = "Недоступно: включите обратную звуковую связь.";

function useOnce<T>(load: () => Promise<T>): T | null {
  const [value, setValue] = useState<T | null>(null);
  useAlive((scope) => {
    load().then(scope.guard(setValue), () => undefined);
    // Read once per opening of the screen.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  return value;
}

export function SettingsScreen({ updates }: { updates: Updates }) {
  const hook = useSettings();
  const { settings, loadError } = hook;
  const microphones = useMicrophones();
  const outputs = useOutputDevices();
  const compute = useComputeDevices();
  const models = useModels();
  const defaults = useOnce(() => commands.getDefaultSettings());
  const shortcutStatus = useOnce(() => commands.getShortcutStatus());

  useEffect(() => {
    if (settings) markAfterFrame("vocarin:settings-ready");
  }, [settings]);

  if (!settings) {
    return (
      <>
        <PageHeader title="Настройки" />
        {loadError ? (
          <p className="field-error" role="alert">
            Не удалось загрузить настройки.
          </p>
        ) : (
          <p className="status-line">Загрузка…</p>
        )}
      </>
    );
  }
  return (
    <>
      <PageHeader title="Настройки" />
      <Rows
        hook={hook}
        settings={settings}
        microphones={microphones}
        outputs={outputs}
        compute={compute}
        selectedModel={models.models.find((m) => m.is_selected) ?? null}
        defaults={defaults}
        shortcutStatus={shortcutStatus}
        updates={updates}
      />
    </>
  );
}

interface RowsProps {
  hook: SettingsHook;
  settings: Settings;
  microphones: ReturnType<typeof useMicrophones>;
  outputs: ReturnType<typeof useOutputDevices>;
  compute: ReturnType<typeof useComputeDevices>;
  selectedModel: ReturnType<typeof useModels>["models"][number] | null;
  defaults: Settings | null;
  shortcutStatus: string | null;
  updates: Updates;
}

function Rows(props: RowsProps) {
  const { hook, settings: s, microphones, outputs, compute, selectedModel } = props;
  // The hotkey row whose save or reset wrote `bindings` last.
  const [bindingsRow, setBindingsRow] = useState<HotkeyRow | null>(null);
  const errorOf = (key: string) => (hook.saveError?.key === key ? hook.saveError.message : null);
  const write = <K extends SettingsKey>(key: K, value: Settings[K]) =>
    hook.update(key, { [key]: value } as Partial<Pick<Settings, K>>);

  const switchRow = (key: BooleanKey, note: string | null = null, checked = s[key]) => (
    <SettingRow name={key} controlId={"setting-" + key} error={errorOf(key)} disabledReason={note}>
      <ToggleSwitch id={"setting-" + key} checked={checked} disabled={note !== null} onChange={(next) => void write(key, next)} />
    </SettingRow>
  );
  const selectRow = <K extends SettingsKey & SettingRowName>(
    key: K,
    choices: readonly { value: string; label: string }[],
    note: string | null = null,
    shown: string = String(s[key]),
  ) => (
    <SettingRow name={key} controlId={"setting-" + key} error={errorOf(key)} disabledReason={note}>
      <select
        className="select"
        id={"setting-" + key}
        value={choices.some((c) => c.value === shown) ? shown : choices[0]?.value}
        disabled={note !== null}
        onChange={(event) => void write(key, event.target.value as Settings[K])}
      >
        {choices.map((c) => (
          <option key={c.value} value={c.value}>
            {c.label}
          </option>
        ))}
      </select>
    </SettingRow>
  );
  const numberRow = (key: "fmt_pause_s" | "hold_threshold_ms", range: [number, number, number], note: string | null) => (
    <SettingRow name={key} controlId={"setting-" + key} error={errorOf(key)} disabledReason={note}>
      <NumberField id={"setting-" + key} stored={s[key]} range={range} disabled={note !== null} parse={Number} write={(n) => write(key, n)} />
    </SettingRow>
  );

  // Main group.
  const microphoneFound = s.selected_microphone === "default" || microphones.microphones.some((m) => m.id === s.selected_microphone);
  const effectiveMicrophone =
    s.selected_microphone === "default"
      ? microphones.microphones.find((m) => m.is_default)
      : microphones.microphones.find((m) => m.id === s.selected_microphone);
  const channels = effectiveMicrophone?.channels ?? 0;
  const microphoneChoices: Choice[] = [
    { value: "default", label: "Системный по умолчанию" },
    ...microphones.microphones.map((m) => ({ value: m.id, label: m.name })),
  ];
  const canTranslate = selectedModel?.capabilities.translate ?? false;
  const languages = languageOptions(selectedModel);
  const hasGpu = compute.devices.some((d) => d.is_gpu);

  // Sound group.
  const outputFound = s.selected_output_device === "default" || outputs.some((o) => o.name === s.selected_output_device);
  const preview = () => commands.previewFeedbackSound().catch(() => undefined);

  const hotkeyRow = ({ row, field, title }: (typeof hotkeyRows)[number]) => {
    const writeBindings = (value: string) => {
      setBindingsRow(row);
      return write("bindings", { ...s.bindings, [field]: value });
    };
    return (
      <SettingRow key={row} name={row} controlId={"setting-" + row} error={bindingsRow === row ? errorOf("bindings") : null}>
        <HotkeyControl
          id={"setting-" + row}
          title={title}
          value={s.bindings[field]}
          onCommit={writeBindings}
          onReset={() => {
            if (props.defaults) void writeBindings(props.defaults.bindings[field]);
          }}
        />
      </SettingRow>
    );
  };

  return (
    <>
      <Group label="Основные">
        <div className="card">
          <SettingRow
            name="selected_microphone"
            controlId="setting-selected_microphone"
            error={errorOf("selected_microphone") ?? (microphones.error !== null ? "Не удалось получить список микрофонов." : null)}
            disabledReason={microphoneFound ? null : "Выбранный микрофон не найден — используется системный."}
          >
            <Dropdown
              id="setting-selected_microphone"
              value={microphoneFound ? s.selected_microphone : "default"}
              options={microphoneChoices}
              onChange={(id) => {
                void write("selected_microphone", id);
                void write("selected_channel", null);
              }}
            />
            <button
              type="button"
              className="icon-btn"
              aria-label="Обновить список микрофонов"
              title="Обновить список микрофонов"
              onClick={() => void microphones.refresh()}
            >
              <RefreshIcon />
            </button>
          </SettingRow>
          {channels > 1 ? (
            <SettingRow name="selected_channel" controlId="setting-selected_channel" error={errorOf("selected_channel")}>
              <select
                className="select"
                id="setting-selected_channel"
                value={s.selected_channel === null ? "" : String(s.selected_channel)}
                onChange={(event) => void write("selected_channel", event.target.value === "" ? null : Number(event.target.value))}
              >
                <option value="">Усреднять все каналы</option>
                {Array.from({ length: channels }, (_, i) => (
                  <option key={i} value={String(i)}>
                    {"Канал " + (i + 1)}
                  </option>
                ))}
              </select>
            </SettingRow>
          ) : null}
          <MicrophoneTestRow />
          {switchRow("vad_enabled")}
          {switchRow("window_context")}
          <SettingRow
            name="selected_language"
            controlId="setting-selected_language"
            error={errorOf("selected_language")}
            disabledReason={selectedModel ? null : "Выберите модель во вкладке «Модели»."}
          >
            <select
              className="select"
              id="setting-selected_language"
              value={languages.some((c) => c.value === s.selected_language) ? s.selected_language : "auto"}
              onChange={(event) => void write("selected_language", event.target.value)}
            >
              {languages.map((c) => (
                <option key={c.value} value={c.value}>
                  {c.label}
                </option>
              ))}
            </select>
          </SettingRow>
          {switchRow(
            "translate_to_english",
            canTranslate ? null : "Недоступно: выбранная модель не умеет переводить.",
            s.translate_to_english && canTranslate,
          )}
          {selectRow("model_unload_timeout", unloadTimeoutLabels)}
          <SettingRow
            name="compute_device"
            controlId="setting-compute_device"
            error={errorOf("compute_device") ?? (compute.error !== null ? "Не удалось получить список устройств." : null)}
            disabledReason={
              !hasGpu && !compute.loading
                ? "Видеокарта не найдена или эта сборка без поддержки Vulkan: работает процессор."
                : null
            }
          >
            <Dropdown
              id="setting-compute_device"
              value={s.compute_device}
              options={computeDeviceOptions(compute.devices, s.compute_device)}
              onChange={(key) => void write("compute_device", key)}
            />
          </SettingRow>
        </div>
      </Group>

      <Group label="Форматирование текста">
        <div className="card">
          {switchRow("filler_word_removal_enabled")}
          {switchRow("append_trailing_space")}
          {switchRow("fmt_lists")}
          {selectRow("fmt_list_style", listStyleLabels, s.fmt_lists ? null : "Недоступно: включите «Списки из перечислений».")}
          {switchRow("fmt_pause_paragraphs")}
          {numberRow("fmt_pause_s", [1, 10, 0.5], s.fmt_pause_paragraphs ? null : "Недоступно: включите «Абзац после паузы».")}
          {switchRow("fmt_cmd_newline")}
          {switchRow("fmt_cmd_paragraph")}
          {selectRow("chinese_script", chineseScriptLabels)}
        </div>
      </Group>

      <Group label="Вставка и окно записи">
        <div className="card">
          {selectRow("paste_method", pasteMethodLabels)}
          {selectRow("clipboard_handling", clipboardLabels)}
          {switchRow("auto_submit")}
          {selectRow(
            "auto_submit_key",
            autoSubmitKeyLabels.filter((c) => c.value !== "win_enter" || s.experimental_enabled),
            s.auto_submit ? null : "Недоступно: включите «Отправлять после вставки».",
          )}
          {selectRow("overlay_style", overlayStyleLabels)}
          {switchRow("overlay_show_idle", s.overlay_style === "none" ? overlayOff : null)}
          {selectRow("overlay_position", overlayPositionLabels, s.overlay_style === "none" ? overlayOff : null)}
        </div>
      </Group>

      <Group label="Приложение">
        <div className="card">
          {switchRow("start_hidden", s.show_tray_icon ? null : "Недоступно: включите значок в трее.")}
          {switchRow("autostart_enabled")}
          {switchRow("show_tray_icon")}
          {switchRow("experimental_enabled")}
          {switchRow("check_updates")}
        </div>
      </Group>

      <UpdatesCard updates={props.updates} />

      <Group label="Звук">
        <div className="card">
          {switchRow("mute_while_recording")}
          {switchRow("keep_microphone_open")}
          {switchRow("audio_feedback")}
          <SettingRow
            name="selected_output_device"
            controlId="setting-selected_output_device"
            error={errorOf("selected_output_device")}
            disabledReason={s.audio_feedback ? null : feedbackOff}
          >
            <select
              className="select"
              id="setting-selected_output_device"
              value={outputFound ? s.selected_output_device : "default"}
              disabled={!s.audio_feedback}
              onChange={(event) => {
                void write("selected_output_device", event.target.value).then(preview);
              }}
            >
              <option value="default">Системное по умолчанию</option>
              {outputs.map((o) => (
                <option key={o.name} value={o.name}>
                  {o.name}
                </option>
              ))}
            </select>
          </SettingRow>
          <SettingRow
            name="audio_feedback_volume"
            controlId="setting-audio_feedback_volume"
            error={errorOf("audio_feedback_volume")}
            disabledReason={s.audio_feedback ? null : feedbackOff}
          >
            <VolumeSlider
              stored={s.audio_feedback_volume}
              disabled={!s.audio_feedback}
              write={(volume) => write("audio_feedback_volume", volume).then(preview)}
            />
          </SettingRow>
        </div>
      </Group>

      <Group label="Сочетания клавиш">
        {props.shortcutStatus ? (
          <p className="field-error" role="alert">
            {props.shortcutStatus}
          </p>
        ) : null}
        <div className="card">
          {hotkeyRows.map(hotkeyRow)}
          {selectRow("shortcut_activation", activationLabels)}
          {numberRow(
            "hold_threshold_ms",
            [150, 1000, 50],
            s.shortcut_activation === "hold_or_toggle" ? null : "Используется только в режиме «Автоматически».",
          )}
        </div>
      </Group>
    </>
  );
}

function VolumeSlider(props: { stored: number; disabled: boolean; write: (volume: number) => Promise<unknown> }) {
  const start = Math.round(props.stored * 100);
  const [position, setPosition] = useState(start);
  useEffect(() => setPosition(start), [start]);
  const release = (event: { currentTarget: HTMLInputElement }) => void props.write(Number(event.currentTarget.value) / 100);
  return (
    <input
      key={start}
      type="range"
      id="setting-audio_feedback_volume"
      min={0}
      max={100}
      step={5}
      defaultValue={start}
      aria-valuetext={position + "%"}
      disabled={props.disabled}
      onInput={(event) => setPosition(Number(event.currentTarget.value))}
      onPointerUp={release}
      onKeyUp={release}
    />
  );
}

