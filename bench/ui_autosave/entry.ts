// What one autosave does on the page's thread, from the window's own modules.
import { draft_input_of } from '../../ui/src/compose/model';
import { snapshot, type WindowContent } from '../../ui/src/compose/snapshot';

export { snapshot };
export type { WindowContent };

/** The text the bridge posts for a save_draft call. */
export const serialised_save = (c: WindowContent, id: number | null) => JSON.stringify({ input: draft_input_of(c, id, null) });
