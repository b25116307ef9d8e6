// The calendar, notes and automations screens' share of the shell's seams.
import { extend, provide } from '../shell/seams';
import { shell } from '../shell/state';
import { load_automations, load_ooo, open_automations } from './automations/ops';
import { auto_sync, reload_calendar } from './calendar/ops';
import { after_sequences_loaded, calendar_reminders, load_reply_counts } from './calendar/watchers';
import { joplin_load, notes, open_tab } from './notes/ops';

provide({
  reload_calendar,
  gcal_sync: auto_sync,
  calendar_reminders,
  load_reply_counts,
  after_sequences_loaded,
  open_automations,
  open_notes: () => {
    shell.view.value = 'notes';
    shell.folder_view.value = null;
    shell.account_filter.value = null;
    void joplin_load();
  },
});

extend('load_view_data', async (view: string) => {
  if (view === 'cal') await reload_calendar();
  else if (view === 'notes') open_tab(notes.tab.value);
  else if (view === 'auto') await load_automations();
});
extend('load_start_data', load_ooo);
