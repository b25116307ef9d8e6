import { useEffect } from 'preact/hooks';
import { MainPanel, Overlays } from './MainPanel';
import { handle_shortcut, reset_width, start_resize } from './navigation';
import { Sidebar } from './Sidebar';
import { shell } from './state';
import { mount_startup } from './startup';

export function Resizer({ panel }: { panel: 'sidebar' | 'list' }) {
  return (
    <div
      class="resizer"
      data-resizer={panel}
      title="Drag to resize · double-click to reset"
      onMouseDown={(ev) => {
        ev.preventDefault();
        start_resize(panel, ev.clientX, () => window.innerWidth);
      }}
      onDblClick={() => reset_width(panel, window.innerWidth)}
    />
  );
}

export function AppShell() {
  useEffect(() => {
    const end = mount_startup();
    window.addEventListener('keydown', handle_shortcut);
    return () => {
      window.removeEventListener('keydown', handle_shortcut);
      end();
    };
  }, []);
  return (
    <>
      <div class={'layout' + (shell.reader_wide.value ? ' reader-wide' : '')}>
        <Sidebar />
        <Resizer panel="sidebar" />
        <MainPanel />
      </div>
      <Overlays />
    </>
  );
}
