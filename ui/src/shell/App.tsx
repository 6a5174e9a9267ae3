// The window's frame: the sidebar with the brand, the eight tabs and the
// version line; the policy banner and the panel of the active tab. Only
// the active screen exists.
import { useEffect, useState } from "react";

import { markAfterFrame } from "../alive";
import { DiagnosticsScreen } from "../screens/diagnostics/DiagnosticsScreen";
import { HistoryScreen } from "../screens/history/HistoryScreen";
import { DictionaryScreen, ReplacementsScreen, SnippetsScreen } from "../screens/lists/ListScreens";
import { ModelsScreen } from "../screens/models/ModelsScreen";
import { StatsScreen } from "../screens/stats/StatsScreen";
import { SettingsScreen } from "../settings/SettingsScreen";
import { NavIcon, type TabId } from "./icons";
import { PolicyBanner, SidebarVersion } from "./updates";
import { useUpdates } from "./useUpdates";

export const tabs: readonly { id: TabId; label: string }[] = [
  { id: "settings", label: "Настройки" },
  { id: "models", label: "Модели" },
  { id: "history", label: "История" },
  { id: "dictionary", label: "Словарь" },
  { id: "replacements", label: "Замены" },
  { id: "snippets", label: "Шаблоны" },
  { id: "stats", label: "Статистика" },
  { id: "diagnostics", label: "Диагностика" },
];

function Screen({ tab, updates }: { tab: TabId; updates: ReturnType<typeof useUpdates> }) {
  switch (tab) {
    case "settings":
      return <SettingsScreen updates={updates} />;
    case "models":
      return <ModelsScreen />;
    case "history":
      return <HistoryScreen />;
    case "dictionary":
      return <DictionaryScreen />;
    case "replacements":
      return <ReplacementsScreen />;
    case "snippets":
      return <SnippetsScreen />;
    case "stats":
      return <StatsScreen />;
    default:
      return <DiagnosticsScreen />;
  }
}

export default function App() {
  const [active, setActive] = useState<TabId>("settings");
  const updates = useUpdates();
  useEffect(() => markAfterFrame("vocarin:app-rendered"), []);

  return (
    <div className="app">
      <nav className="sidebar" aria-label="Разделы Vocarin">
        <div className="brand">
          <img className="brand-badge" src="/vocarin-logo.png" alt="" aria-hidden="true" />
          <span className="brand-name">Vocarin</span>
        </div>
        <div className="nav-list" role="tablist" aria-orientation="vertical">
          {tabs.map((tab) => (
            <button
              key={tab.id}
              type="button"
              role="tab"
              id={"tab-" + tab.id}
              aria-selected={tab.id === active}
              aria-controls={"panel-" + tab.id}
              className={"nav-item" + (tab.id === active ? " is-active" : "")}
              onClick={() => setActive(tab.id)}
            >
              <NavIcon tab={tab.id} />
              {tab.label}
            </button>
          ))}
        </div>
        <div className="sidebar-footer">
          <SidebarVersion updates={updates} />
        </div>
      </nav>
      <main className="content">
        <PolicyBanner updates={updates} />
        <section id={"panel-" + active} className="panel" role="tabpanel" aria-labelledby={"tab-" + active} tabIndex={0}>
          <Screen key={active} tab={active} updates={updates} />
        </section>
      </main>
    </div>
  );
}
