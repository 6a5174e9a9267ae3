// The window's frame: the sidebar with the brand and the tab list, and the
// content area the screens fill.
export default function App() {
  return (
    <div className="app">
      <aside className="sidebar">
        <div className="brand">
          <img className="brand-badge" src="/vocarin-logo.png" alt="" aria-hidden="true" />
          <span className="brand-name">Vocarin</span>
        </div>
        <nav className="nav-list" aria-label="Разделы" />
      </aside>
      <main className="content">
        <p className="page-desc">
          Экраны настроек не входят в эту сборку. Программа работает из значка в области уведомлений.
        </p>
      </main>
    </div>
  );
}
