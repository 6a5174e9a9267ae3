// The dictionary, replacement and snippet screens: one list setting each,
// edited by the list editor and saved whole through the settings hook.
import type { Replacement, Settings, Snippet } from "../../bindings";
import { PageHeader } from "../../shell/components";
import { useSettings } from "../../shell/useSettings";
import { ListEditor, type ListConfig } from "./ListEditor";
import { validateReplacement, validateSnippet, validateWord, type ListItem, type WordItem } from "./rules";

export const dictionaryConfig: ListConfig<WordItem> = {
  title: "Словарь",
  description:
    "Добавьте имена, термины и аббревиатуры, которые Vocarin должен распознавать точно. Слово из словаря не вырезается как слово-паразит.",
  fields: [{ name: "word", placeholder: "Добавить слово или фразу", maxLength: 100 }],
  empty: "Словарь пуст. Добавьте имена, термины или аббревиатуры для более точного распознавания.",
  addLabel: "Добавить",
  row: (item) => ({ title: item.word }),
  describe: (item) => `«${item.word}»`,
  validate: validateWord,
};

export const replacementsConfig: ListConfig<Replacement> = {
  title: "Замены",
  description: "Правила автозамены, применяемые к распознанному тексту перед вставкой (например, «клод код» → «Claude Code»).",
  fields: [
    { name: "from", placeholder: "Откуда", maxLength: 200 },
    { name: "to", placeholder: "Куда", maxLength: 200 },
  ],
  empty: "Правил замены пока нет.",
  addLabel: "Добавить",
  row: (item) => ({ title: `${item.from} → ${item.to}` }),
  describe: (item) => `правило «${item.from} → ${item.to}»`,
  validate: validateReplacement,
};

export const snippetsConfig: ListConfig<Snippet> = {
  title: "Шаблоны",
  description:
    "Скажите «шаблоны», затем название — например, «шаблоны подпись». Vocarin вставит готовый текст целиком; команда внутри обычного предложения не срабатывает.",
  fields: [
    { name: "trigger", placeholder: "Фраза, например: подпись", maxLength: 60 },
    { name: "text", placeholder: "Текст, который нужно вставить", maxLength: 5000, multiline: true },
  ],
  empty: "Шаблонов пока нет.",
  addLabel: "Добавить шаблон",
  row: (item) => ({ title: item.trigger, sub: item.text }),
  describe: (item) => `шаблон «${item.trigger}»`,
  validate: validateSnippet,
};

function ListScreen<K extends "custom_words" | "replacements" | "snippets", I extends ListItem>(props: {
  config: ListConfig<I>;
  settingKey: K;
  toItems(value: Settings[K]): I[];
  fromItems(items: I[]): Settings[K];
}) {
  const { settings, loadError, update } = useSettings();
  if (!settings) {
    return (
      <>
        <PageHeader title={props.config.title} />
        {loadError ? (
          <p className="field-error" role="alert">
            Не удалось загрузить данные.
          </p>
        ) : (
          <p className="status-line">Загрузка…</p>
        )}
      </>
    );
  }
  const { settingKey, fromItems } = props;
  return (
    <ListEditor
      config={props.config}
      items={props.toItems(settings[settingKey])}
      onChange={(items) => update(settingKey, { [settingKey]: fromItems(items) } as Partial<Pick<Settings, K>>)}
    />
  );
}

export const DictionaryScreen = () => (
  <ListScreen
    config={dictionaryConfig}
    settingKey="custom_words"
    toItems={(words) => words.map((word) => ({ word }))}
    fromItems={(items) => items.map((i) => i.word)}
  />
);

export const ReplacementsScreen = () => (
  <ListScreen
    config={replacementsConfig}
    settingKey="replacements"
    toItems={(rules) => rules.map((r) => ({ from: r.from, to: r.to }))}
    fromItems={(items) => items.map((i) => ({ from: i.from, to: i.to }))}
  />
);

export const SnippetsScreen = () => (
  <ListScreen
    config={snippetsConfig}
    settingKey="snippets"
    toItems={(snippets) => snippets.map((s) => ({ trigger: s.trigger, text: s.text }))}
    fromItems={(items) => items.map((i) => ({ trigger: i.trigger, text: i.text }))}
  />
);
