// The page's fixed Russian vocabulary of settings: the label and info tip of
// every setting row, and the shown names of every enumerated setting's
// choices, in the order of the select.
import type {
  AutoSubmitKey,
  ChineseScript,
  ClipboardHandling,
  HistoryRetention,
  ListStyle,
  ModelUnloadTimeout,
  OverlayPosition,
  OverlayStyle,
  PasteMethod,
  ShortcutActivation,
} from "./bindings";

export interface SettingDescriptor {
  label: string;
  description: string;
}

export type SettingRowName =
  | "selected_microphone"
  | "selected_channel"
  | "microphone_test"
  | "vad_enabled"
  | "window_context"
  | "selected_language"
  | "translate_to_english"
  | "model_unload_timeout"
  | "compute_device"
  | "filler_word_removal_enabled"
  | "append_trailing_space"
  | "fmt_lists"
  | "fmt_list_style"
  | "fmt_pause_paragraphs"
  | "fmt_pause_s"
  | "fmt_cmd_newline"
  | "fmt_cmd_paragraph"
  | "chinese_script"
  | "paste_method"
  | "clipboard_handling"
  | "auto_submit"
  | "auto_submit_key"
  | "overlay_style"
  | "overlay_show_idle"
  | "overlay_position"
  | "start_hidden"
  | "autostart_enabled"
  | "show_tray_icon"
  | "experimental_enabled"
  | "check_updates"
  | "mute_while_recording"
  | "keep_microphone_open"
  | "audio_feedback"
  | "selected_output_device"
  | "audio_feedback_volume"
  | "transcribe_binding"
  | "cancel_binding"
  | "undo_binding"
  | "repeat_binding"
  | "shortcut_activation"
  | "hold_threshold_ms"
  | "history_limit"
  | "history_retention"
  | "typing_wpm";

export const settingDescriptors: Readonly<Record<SettingRowName, SettingDescriptor>> = {
  // Settings, "Основные"
  selected_microphone: {
    label: "Микрофон",
    description: "Выбирает устройство, с которого Vocarin записывает голос.",
  },
  selected_channel: {
    label: "Входной канал",
    description: "Выбирает один канал микрофона или усредняет все доступные каналы.",
  },
  microphone_test: {
    label: "Проверка микрофона",
    description: "Записывает пару секунд и показывает, доходит ли звук с выбранного микрофона.",
  },
  vad_enabled: {
    label: "Отсекать тишину (VAD)",
    description: "Убирает тишину и шум до распознавания. Выключайте, только если обрезаются тихие фразы.",
  },
  window_context: {
    label: "Подсказка по названию окна",
    description:
      "Название активного окна помогает модели лучше угадывать термины. Остаётся на компьютере; работает не со всеми моделями.",
  },
  selected_language: {
    label: "Язык речи",
    description: "Язык, на котором вы диктуете. Список зависит от выбранной модели.",
  },
  translate_to_english: {
    label: "Переводить на английский",
    description: "Выдаёт текст сразу по-английски. Работает только с моделями, которые умеют переводить.",
  },
  model_unload_timeout: {
    label: "Выгружать модель",
    description:
      "Освобождает память, если Vocarin не использовался заданное время. Следующая диктовка начнётся с загрузки модели.",
  },
  compute_device: {
    label: "Устройство вычислений",
    description:
      "Где работает распознавание. «Авто» берёт видеокарту, если она работает, иначе процессор. При сбое Vocarin сам переходит на процессор до смены настройки.",
  },
  // Settings, "Форматирование текста"
  filler_word_removal_enabled: {
    label: "Убирать «эээ» и повторы",
    description: "Вырезает слова-паузы («эээ», «um») и случайные повторы коротких слов («я я пошёл»).",
  },
  append_trailing_space: {
    label: "Пробел после текста",
    description: "Добавляет пробел после вставленной диктовки, чтобы сразу продолжить печатать.",
  },
  fmt_lists: {
    label: "Списки из перечислений",
    description: "Фразы «первое… второе…» и «пункт один…» превращаются в список, каждый пункт с новой строки.",
  },
  fmt_list_style: {
    label: "Вид списка",
    description: "Как оформлять пункты: цифры с точкой или скобкой, дефис или точка.",
  },
  fmt_pause_paragraphs: {
    label: "Абзац после паузы",
    description: "Длинная пауза в речи начинает новый абзац (при записи из нескольких частей).",
  },
  fmt_pause_s: {
    label: "Длина паузы для абзаца, с",
    description: "Сколько секунд тишины считать паузой для нового абзаца: от 1 до 10.",
  },
  fmt_cmd_newline: {
    label: "Команда «новая строка»",
    description: "Фраза «новая строка» как отдельное предложение переносит строку и не вставляется в текст.",
  },
  fmt_cmd_paragraph: {
    label: "Команда «новый абзац»",
    description: "Фраза «новый абзац» как отдельное предложение вставляет пустую строку и не попадает в текст.",
  },
  chinese_script: {
    label: "Китайская письменность",
    description: "Переводит китайский текст в упрощённые или традиционные иероглифы. Остальные языки не меняются.",
  },
  // Settings, "Вставка и окно записи"
  paste_method: {
    label: "Способ вставки",
    description: "Как текст попадает в окно. Если Ctrl+V не работает в программе, попробуйте другой способ.",
  },
  clipboard_handling: {
    label: "Буфер обмена после вставки",
    description: "Вернуть прежнее содержимое буфера или оставить в нём продиктованный текст.",
  },
  auto_submit: {
    label: "Отправлять после вставки",
    description: "Нажимает клавишу сразу после вставки текста, например чтобы отправить сообщение в чате.",
  },
  auto_submit_key: {
    label: "Клавиша отправки",
    description: "Что нажать после вставки. Win+Enter доступен при включённых экспериментальных функциях.",
  },
  overlay_style: {
    label: "Окно записи",
    description: "Плавающая подсказка во время записи: с текстом по ходу речи, компактная или без неё.",
  },
  overlay_show_idle: {
    label: "Показывать «Готов» в простое",
    description:
      "Небольшая плашка с горячей клавишей, когда запись не идёт. Выключите, чтобы окно появлялось только при записи.",
  },
  overlay_position: {
    label: "Положение окна записи",
    description: "Показывать окно записи внизу или вверху экрана.",
  },
  // Settings, "Приложение"
  start_hidden: {
    label: "Скрыть при запуске",
    description: "Запускает Vocarin в фоне без окна. Работает только при включённом значке в трее.",
  },
  autostart_enabled: {
    label: "Запускать при старте Windows",
    description: "Запускает Vocarin автоматически при входе в Windows.",
  },
  show_tray_icon: {
    label: "Значок в трее",
    description: "Показывает значок Vocarin в области уведомлений. Без него закрытие окна завершает приложение.",
  },
  experimental_enabled: {
    label: "Экспериментальные функции",
    description: "Открывает функции с пометкой «экспериментально». Они могут работать нестабильно.",
  },
  check_updates: {
    label: "Проверять обновления",
    description:
      "После запуска и раз в сутки Vocarin спрашивает наш сервер, есть ли новая версия. Устанавливается только по вашему согласию.",
  },
  // Settings, "Звук"
  mute_while_recording: {
    label: "Отключить звук во время записи",
    description: "Временно отключает звук компьютера во время записи и возвращает его после.",
  },
  keep_microphone_open: {
    label: "Держать микрофон открытым",
    description:
      "Запись начинается мгновенно (полезно для Bluetooth-гарнитур), но Windows показывает, что микрофон используется.",
  },
  audio_feedback: {
    label: "Обратная звуковая связь",
    description: "Воспроизводит короткие сигналы при начале, остановке и отмене записи.",
  },
  selected_output_device: {
    label: "Устройство вывода",
    description: "Выбирает устройство для звуковых сигналов Vocarin.",
  },
  audio_feedback_volume: {
    label: "Громкость сигналов",
    description: "Регулирует громкость звуковых сигналов Vocarin.",
  },
  // Settings, "Сочетания клавиш"
  transcribe_binding: {
    label: "Горячая клавиша записи",
    description: "Запускает и останавливает запись из любого приложения.",
  },
  cancel_binding: {
    label: "Горячая клавиша отмены",
    description: "Отменяет текущую запись без вставки текста.",
  },
  undo_binding: {
    label: "Отменить последнюю вставку",
    description: "Нажимает Ctrl+Z в окне, куда вставлен текст, в течение двух минут после вставки.",
  },
  repeat_binding: {
    label: "Вставить последний текст ещё раз",
    description: "Вставляет последнюю диктовку в окно, которое активно сейчас.",
  },
  shortcut_activation: {
    label: "Поведение сочетания клавиш",
    description: "Определяет, нужно нажать сочетание, удерживать его или использовать оба варианта.",
  },
  hold_threshold_ms: {
    label: "Порог удержания, мс",
    description:
      "Сколько удерживать сочетание, чтобы запись шла только пока оно нажато. Короткое нажатие фиксирует запись.",
  },
  // History screen
  history_limit: {
    label: "Сколько диктовок хранить",
    description: "Число последних диктовок в истории. 0 — не сохранять; закреплённые записи не удаляются.",
  },
  history_retention: {
    label: "Автоудаление записей",
    description: "Когда удалять незакреплённые записи: по числу, по возрасту или никогда.",
  },
  // Statistics screen
  typing_wpm: {
    label: "Ваша скорость печати",
    description: "Слов в минуту. По ней считается, сколько времени сэкономила диктовка (от 10 до 200).",
  },
};

export interface OptionLabel<E extends string> {
  value: E;
  label: string;
}

// A table that misses a value of its enumeration, or lists a foreign one,
// does not compile: `exhaustive` accepts the table only when the union of
// its values is exactly E.
type Exact<E extends string, T extends readonly OptionLabel<E>[]> = [E] extends [T[number]["value"]] ? T : never;
function exhaustive<E extends string>() {
  return <const T extends readonly OptionLabel<E>[]>(table: Exact<E, T>): readonly OptionLabel<E>[] => table;
}

export const unloadTimeoutLabels: readonly { value: ModelUnloadTimeout; label: string }[] = exhaustive<ModelUnloadTimeout>()([
  { value: "immediately", label: "Сразу после распознавания" },
  { value: "min2", label: "Через 2 минуты" },
  { value: "min5", label: "Через 5 минут" },
  { value: "min10", label: "Через 10 минут" },
  { value: "min15", label: "Через 15 минут" },
  { value: "hour1", label: "Через 1 час" },
  { value: "never", label: "Никогда" },
]);

export const activationLabels: readonly { value: ShortcutActivation; label: string }[] = exhaustive<ShortcutActivation>()([
  { value: "hold_or_toggle", label: "Автоматически" },
  { value: "toggle", label: "Нажать и отпустить" },
  { value: "push_to_talk", label: "Удерживать" },
]);

export const listStyleLabels: readonly { value: ListStyle; label: string }[] = exhaustive<ListStyle>()([
  { value: "number_dot", label: "1. 2. 3." },
  { value: "number_paren", label: "1) 2) 3)" },
  { value: "dash", label: "- дефис" },
  { value: "bullet", label: "• точка" },
]);

export const chineseScriptLabels: readonly { value: ChineseScript; label: string }[] = exhaustive<ChineseScript>()([
  { value: "as_transcribed", label: "Как распознано" },
  { value: "simplified", label: "Упрощённая" },
  { value: "traditional_tw", label: "Традиционная (Тайвань)" },
  { value: "traditional_hk", label: "Традиционная (Гонконг)" },
]);

export const overlayStyleLabels: readonly { value: OverlayStyle; label: string }[] = exhaustive<OverlayStyle>()([
  { value: "live", label: "С текстом по ходу речи" },
  { value: "minimal", label: "Компактное" },
  { value: "none", label: "Не показывать" },
]);

export const overlayPositionLabels: readonly { value: OverlayPosition; label: string }[] = exhaustive<OverlayPosition>()([
  { value: "bottom", label: "Внизу" },
  { value: "top", label: "Вверху" },
]);

export const pasteMethodLabels: readonly { value: PasteMethod; label: string }[] = exhaustive<PasteMethod>()([
  { value: "ctrl_v", label: "Ctrl+V" },
  { value: "ctrl_shift_v", label: "Ctrl+Shift+V" },
  { value: "shift_insert", label: "Shift+Insert" },
  { value: "direct", label: "Набор символов" },
  { value: "none", label: "Не вставлять" },
]);

export const clipboardLabels: readonly { value: ClipboardHandling; label: string }[] = exhaustive<ClipboardHandling>()([
  { value: "dont_modify", label: "Вернуть прежнее содержимое" },
  { value: "copy_to_clipboard", label: "Оставить продиктованный текст" },
]);

export const autoSubmitKeyLabels: readonly { value: AutoSubmitKey; label: string }[] = exhaustive<AutoSubmitKey>()([
  { value: "enter", label: "Enter" },
  { value: "ctrl_enter", label: "Ctrl+Enter" },
  { value: "win_enter", label: "Win+Enter (экспериментально)" },
]);

export const retentionLabels: readonly { value: HistoryRetention; label: string }[] = exhaustive<HistoryRetention>()([
  { value: "preserve_limit", label: "Хранить только указанное число" },
  { value: "never", label: "Не удалять автоматически" },
  { value: "days3", label: "Удалять старше 3 дней" },
  { value: "weeks2", label: "Удалять старше 2 недель" },
  { value: "months3", label: "Удалять старше 3 месяцев" },
]);
