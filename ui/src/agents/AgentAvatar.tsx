// An agent's face, and the picker of faces in the agent detail header.
import { AVATAR_PRESETS, avatar_svg, choose_avatar, face_of } from './avatar';

/** The face of an agent (by id) or, with `preset`, a face by its own id. */
export function AgentAvatar({ agentId, preset, size = 34 }: { agentId?: string; preset?: string; size?: number }) {
  const id = preset ?? face_of(agentId ?? '');
  // The SVG text comes from the preset table and the size only.
  return <span class="ag-avatar" style={{ width: size, height: size }} dangerouslySetInnerHTML={{ __html: avatar_svg(id, size) }} />;
}

export function AvatarPicker({ agentId, agentName, onChosen }: { agentId: string; agentName: string; onChosen: () => void }) {
  const current = face_of(agentId);
  return (
    <div class="ag-picker">
      <div role="group" aria-label={'Pictures for ' + agentName} class="ag-picker-faces">
        {AVATAR_PRESETS.map((p) => (
          <button
            key={p.id}
            class={'ag-face' + (p.id === current ? ' on' : '')}
            title={p.label}
            aria-label={p.label}
            aria-pressed={p.id === current}
            onClick={() => {
              void choose_avatar(agentId, p.id);
              onChosen();
            }}
          >
            <AgentAvatar preset={p.id} size={38} />
          </button>
        ))}
      </div>
      <p class="set-hint">Saved on this computer.</p>
    </div>
  );
}
