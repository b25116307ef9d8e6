import { useEffect } from 'preact/hooks';
import { MainPanel, Overlays } from './MainPanel';
import { handle_shortcut } from './navigation';
import { Resizer } from './Resizer';
import { Sidebar } from './Sidebar';
import { shell } from './state';
import { mount_startup } from './startup';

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
