// The files an agent may attach: the pinned files whose ids its own list holds.
import { get_setting, list_pinned_files } from '../bridge/commands';
import { is_desktop } from '../bridge/invoke';
import type { PinnedFileDto } from '../bridge/records';
import { family, read_agent_files } from '../bridge/stored_keys';

/** The pinned files whose ids the agent's list holds; any failure gives none. */
export async function load_agent_files(agent_id: string | null): Promise<PinnedFileDto[]> {
  if (!agent_id || !is_desktop()) return [];
  try {
    const ids = new Set(read_agent_files(await get_setting(family.agent_files(agent_id))));
    if (!ids.size) return [];
    const all = await list_pinned_files();
    return (Array.isArray(all) ? all : []).filter((f) => ids.has(f.id));
  } catch {
    return [];
  }
}
