// Which research agent a lead or a sequence belongs to: the agent its own agent id names, else
// the agent whose buyer addresses hold its address, else none. Every agent and outreach screen
// counts and files leads by this one rule.

export interface OwnerCandidate {
  id: string;
  emails?: readonly string[] | null;
}

/** Lower-cased addresses per agent, built once per agent list. */
const address_maps = new WeakMap<readonly OwnerCandidate[], Map<string, OwnerCandidate>>();

function address_map<A extends OwnerCandidate>(agents: readonly A[]): Map<string, A> {
  let map = address_maps.get(agents) as Map<string, A> | undefined;
  if (!map) {
    map = new Map();
    for (const a of agents)
      for (const e of a.emails ?? []) {
        const key = e.trim().toLowerCase();
        if (key && !map.has(key)) map.set(key, a);
      }
    address_maps.set(agents, map);
  }
  return map;
}

export function owning_agent<A extends OwnerCandidate>(
  agents: readonly A[] | null | undefined,
  agent_id: string | null | undefined,
  email: string | null | undefined,
): A | null {
  if (!agents || !agents.length) return null;
  if (agent_id) {
    const named = agents.find((a) => a.id === agent_id);
    if (named) return named;
  }
  const key = (email ?? '').trim().toLowerCase();
  if (!key) return null;
  return address_map(agents).get(key) ?? null;
}
