// Loading playbooks with the route migrations, and the assistant writing a playbook, against the
// stand-in bridge. TZ is UTC and LANG en_US in the test run.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { AgentCard, PathwayDto, TemplateDto2 } from '../src/bridge/records';
import { ManualClock, install_clock, system_clock } from '../src/lib/clock';
import { reset_seams } from '../src/shell/seams';
import { reset_shell_state } from '../src/shell/state';
import { agents } from '../src/agents/state';
import { load_playbooks, write_playbook, write_brand_profile, change_playbook_day } from '../src/outreach/playbooks';
import { pathways, playbooks_error, reset_outreach_state, templates } from '../src/outreach/state';
import { install_stand_in, not_available, not_available_text, settle, type StandIn } from './stand_in';

const toasts: [string, string, number | undefined][] = [];
vi.mock('../src/shell/navigation', async (original) => ({
  ...(await original<typeof import('../src/shell/navigation')>()),
  show_toast: (kind: string, text: string, duration?: number) => void toasts.push([kind, text, duration]),
}));

const card = (id: string, over: Partial<AgentCard> = {}): AgentCard =>
  ({ id, name: id.toUpperCase(), status: 'active', markets: [], target: 0, found: 0, contacted: 0, replied: 0, contactable: 0, emails: [], researching: false, researched: 0, delivered: 0, ...over }) as AgentCard;
const tpl = (step: number, day: number, agent_id: string | null, key = 'general'): TemplateDto2 => ({
  pathway_key: key,
  step,
  day_offset: day,
  subject: `s${step}`,
  body: `b${step}`,
  agent_id,
});

/** A small store: pathways and templates that the commands change as the backend would. */
function store(p: PathwayDto[], t: TemplateDto2[], settings: Record<string, string> = {}) {
  const db = { p: [...p], t: [...t], settings: { ...settings } };
  return {
    db,
    handlers: {
      list_pathways: () => db.p,
      list_outreach_templates: () => db.t,
      get_setting: ({ key }: Record<string, unknown>) => db.settings[key as string] ?? null,
      set_setting: ({ key, value }: Record<string, unknown>) => void (db.settings[key as string] = value as string),
      save_pathway: ({ key, label, description, sort, agentId }: Record<string, unknown>) =>
        void db.p.push({ key, label, description, sort, agent_id: agentId } as PathwayDto),
      save_outreach_templates: ({ pathwayKey, touches, agentId }: Record<string, unknown>) => {
        db.t = db.t.filter((x) => !(x.pathway_key === pathwayKey && (x.agent_id ?? null) === (agentId ?? null)));
        for (const x of touches as TemplateDto2[]) db.t.push({ ...x, pathway_key: pathwayKey as string, agent_id: (agentId as string) ?? null });
      },
      delete_pathway: ({ key, agentId }: Record<string, unknown>) => {
        db.p = db.p.filter((x) => !(x.key === key && (x.agent_id ?? null) === (agentId ?? null)));
        db.t = db.t.filter((x) => !(x.pathway_key === key && (x.agent_id ?? null) === (agentId ?? null)));
      },
      collapse_routes: () => ({ agents_collapsed: 0, routes_removed: 0, leads_moved: 0, touches_backed_up: 0, kept: [] }),
      list_leads: () => [],
    } as Record<string, (a: Record<string, unknown>) => unknown>,
  };
}

let bridge: StandIn;
beforeEach(() => {
  reset_shell_state();
  reset_seams();
  reset_outreach_state();
  toasts.length = 0;
  install_clock(new ManualClock(Date.UTC(2026, 0, 15, 12)));
});
afterEach(() => {
  bridge?.uninstall();
  install_clock(system_clock);
  agents.value = null;
});

const shared = { key: 'general', label: 'General', description: '', sort: 0, agent_id: null };

describe('loading playbooks and the route migrations', () => {
  it('a failed copy of the emails keeps the shared route; the next load finishes the copy first', async () => {
    agents.value = [card('a1')];
    const s = store([shared], [tpl(1, 1, null), tpl(2, 8, null)], { one_playbook_v1: '1' });
    let fail_once = true;
    const save = s.handlers.save_outreach_templates;
    const order: string[] = [];
    bridge = install_stand_in({
      ...s.handlers,
      save_outreach_templates: (a) => {
        if (fail_once) {
          fail_once = false;
          return Promise.reject('disk full');
        }
        order.push('copy');
        return save(a);
      },
      delete_pathway: (a) => {
        order.push(`delete ${a.key}/${a.agentId}`);
        return s.handlers.delete_pathway(a);
      },
    });
    await load_playbooks();
    // The agent has the route but not its emails; the shared one and its emails are kept.
    expect(s.db.p.map((p) => p.agent_id)).toEqual([null, 'a1']);
    expect(s.db.t.filter((t) => !t.agent_id)).toHaveLength(2);
    expect(s.db.settings.routes_per_agent_v1).toBeUndefined();

    await load_playbooks();
    expect(order).toEqual(['copy', 'delete general/null']);
    expect(s.db.t.filter((t) => t.agent_id === 'a1').map((t) => [t.step, t.day_offset, t.subject])).toEqual([
      [1, 1, 's1'],
      [2, 8, 's2'],
    ]);
    expect(s.db.settings.routes_per_agent_v1).toBe('1');
    expect(toasts).toEqual([['ok', 'Each agent now has its own copy of 1 route, so you can word them differently per market.', undefined]]);
  });

  it('the collapse reports routes and buyers, once; without moved buyers their part is left out', async () => {
    agents.value = [card('a1')];
    for (const [moved, text] of [
      [3, 'Each agent now has one playbook. 2 routes folded in, 3 buyers moved across. Nothing already sent or scheduled changed.'],
      [0, 'Each agent now has one playbook. 2 routes folded in. Nothing already sent or scheduled changed.'],
    ] as const) {
      toasts.length = 0;
      const s = store([], [], { routes_per_agent_v1: '1' });
      bridge?.uninstall();
      bridge = install_stand_in({
        ...s.handlers,
        collapse_routes: () => ({ agents_collapsed: 1, routes_removed: 2, leads_moved: moved, touches_backed_up: 0, kept: [] }),
      });
      await load_playbooks();
      await load_playbooks();
      expect(bridge.calls.filter((c) => c.cmd === 'collapse_routes').map((c) => c.args)).toEqual([{ keep: 'general' }]);
      expect(toasts).toEqual([['ok', text, undefined]]);
    }
  });

  it('a shared route still holding emails is kept by the sweep, an empty one removed', async () => {
    const s = store(
      [shared, { ...shared, key: 'empty' }],
      [tpl(1, 1, null)],
      { routes_per_agent_v1: '1', one_playbook_v1: '1' },
    );
    bridge = install_stand_in(s.handlers);
    await load_playbooks();
    expect(pathways.value.map((p) => p.key)).toEqual(['general']);
  });

  it('commands not built: the load error is kept and no migration flag is set', async () => {
    bridge = install_stand_in({
      list_pathways: not_available('list_pathways'),
      list_outreach_templates: not_available('list_outreach_templates'),
      collapse_routes: not_available('collapse_routes'),
      get_setting: () => null,
    });
    await load_playbooks();
    expect(playbooks_error.value).toBe(not_available_text('list_pathways'));
    expect(bridge.names().filter((n) => n === 'set_setting')).toEqual([]);
    expect(toasts).toEqual([]);
  });
});

describe('writing a playbook', () => {
  const mine = { ...shared, agent_id: 'a1' };
  const setup = (extra: Record<string, (a: Record<string, unknown>) => unknown> = {}, settings: Record<string, string> = {}) => {
    agents.value = [card('a1', { audience: 'delis' })];
    const s = store([mine], [tpl(1, 1, 'a1'), tpl(2, 8, 'a1'), tpl(3, 19, 'a1')], {
      brand_profile: 'We press olive oil.',
      full_name: 'Sam Diaz',
      ...settings,
    });
    bridge = install_stand_in({ ...s.handlers, ai_has_key: () => true, ...extra });
    return s;
  };

  it('a written playbook replaces the emails on their days, with the toast for 6 s', async () => {
    const s = setup({
      ai_chat: () => ({
        text: '```json\n[{"subject":"oil","body":"Hi there,\\nwe press oil."},{"subject":"two","body":"b"},{"subject":"three","body":"c"}]\n```',
      }),
    });
    await load_playbooks();
    await write_playbook('general', 'a1');
    const req = bridge.calls.find((c) => c.cmd === 'ai_chat')!.args.req as Record<string, unknown>;
    expect([req.feature, req.agentId, req.temperature, req.maxTokens]).toEqual(['outreach-write', 'a1', 0.4, 4000]);
    expect(s.db.t.map((t) => [t.step, t.day_offset, t.body.split('\n')[0]])).toEqual([
      [1, 1, 'Dear {{first_name}},'],
      [2, 8, 'b'],
      [3, 19, 'c'],
    ]);
    expect(toasts).toEqual([['ok', 'TavenoDesk wrote your General sequence. Read it and edit anything.', 6000]]);
  });

  it('a playbook that keeps "[Calendar Link]" is saved for editing and says so', async () => {
    const s = setup({
      ai_chat: () => ({
        text: '[{"subject":"oil","body":"Dear {{first_name}},\\nwe press oil."},{"subject":"two","body":"b"},{"subject":"three","body":"Pick a time: [Calendar Link]"}]',
      }),
    });
    await load_playbooks();
    await write_playbook('general', 'a1');
    expect(s.db.t.map((t) => t.body)).toContain('Pick a time: [Calendar Link]');
    expect(toasts).toEqual([
      [
        'err',
        'TavenoDesk wrote your General sequence, but email 3 still says "[Calendar Link]", a stand-in for words nobody filled in. Write the real words in its place: a draft that still holds it is held back and never sent.',
        8000,
      ],
    ]);
  });

  // The check Start makes runs at the write too: the user's own phone and link (the business text,
  // the agent's known facts, the signature) pass; invented ones are named beside the stand-ins.
  it.each([
    [
      'two stand-ins, one lower-case, and an invented phone and link',
      'Call me on 030/1234567 or book at calendly.com/sam. [calendar link] {first_name}',
      'TavenoDesk wrote your General sequence, but it still holds 2 stand-ins for words nobody filled in: email 3 "[calendar link]", email 3 "{first_name}". Write the real words in their place: a draft that still holds one is held back and never sent. It also mentions "calendly.com/sam", "030/1234567", which are not in TavenoDesk\'s facts. Check each: edit the email, or add the fact to the agent\'s brief: a draft that mentions one is held at Start for you to check.',
    ],
    [
      'an invented figure alone',
      'Over 120 jars we ship 40% faster from olivepress.com, call +44 20 7946 0958.',
      'TavenoDesk wrote your General sequence, but it mentions "40%", which is not in TavenoDesk\'s facts. Check each: edit the email, or add the fact to the agent\'s brief: a draft that mentions it is held at Start for you to check.',
    ],
  ])('%s: named at the write', async (_name, body, text) => {
    const s = setup(
      {
        ai_chat: () => ({
          text: JSON.stringify([
            { subject: 'oil', body: 'Dear {{first_name}},\nwe press oil.' },
            { subject: 'two', body: 'b' },
            { subject: 'three', body },
          ]),
        }),
        list_signatures: () => [{ id: 1, html: 'Sam Diaz<br>+44 20 7946 0958' }],
      },
      { brand_profile: 'We press olive oil at olivepress.com.', known_facts: 'Orders over 120 jars ship free.' },
    );
    await load_playbooks();
    await write_playbook('general', 'a1');
    expect(s.db.t.map((t) => t.body)).toContain(body);
    expect(toasts).toEqual([['err', text, 8000]]);
  });

  it.each([
    ['no business description', {}, { brand_profile: '  ' }, 'Tell TavenoDesk about your business first. It writes from what you describe.', undefined],
    ['no credential', { ai_has_key: () => false }, {}, "TavenoDesk couldn't reach the AI just now. Check your connection.", undefined],
    [
      'the chat not built',
      { ai_chat: not_available('ai_chat') },
      {},
      "TavenoDesk couldn't write that sequence: This part of TavenoDesk isn't available yet (ai_chat).",
      8000,
    ],
    [
      'every item blank',
      { ai_chat: () => ({ text: '[{},{},{}]' }) },
      {},
      "TavenoDesk couldn't write that sequence: TavenoDesk didn't return a sequence. Please try again.",
      8000,
    ],
  ])('%s: nothing is saved', async (_name, extra, settings, text, duration) => {
    setup(extra, settings);
    await load_playbooks();
    await write_playbook('general', 'a1');
    expect(bridge.names()).not.toContain('save_outreach_templates');
    expect(toasts).toEqual([['err', text, duration]]);
  });

  it('a day already taken is refused and the playbook reloaded', async () => {
    setup();
    await load_playbooks();
    const loads = bridge.names().filter((n) => n === 'list_outreach_templates').length;
    await change_playbook_day('general', 'a1', 2, '1');
    expect(toasts).toEqual([['err', 'There is already an email on day 1.', undefined]]);
    expect(bridge.names()).not.toContain('save_outreach_templates');
    expect(bridge.names().filter((n) => n === 'list_outreach_templates').length).toBe(loads + 1);
    expect(templates.value.find((t) => t.step === 2)?.day_offset).toBe(8);
  });
});

describe('the business description writer', () => {
  it('nothing to go on, the agents in the request, and an empty answer', async () => {
    agents.value = [card('a1', { name: 'Harbour Oils', products: 'olive oil' }), card('a2', { products: ' ' })];
    bridge = install_stand_in({ ai_chat: () => ({ text: '  ' }) });
    agents.value = [];
    await expect(write_brand_profile('  ')).rejects.toThrow(/^Write a line or two about what you sell first, and TavenoDesk will tidy it up\./);
    agents.value = [card('a1', { name: 'Harbour Oils', products: 'olive oil' }), card('a2', { products: ' ' })];
    await expect(write_brand_profile('')).rejects.toThrow('Nothing came back. Try again.');
    await settle();
    const req = bridge.calls.find((c) => c.cmd === 'ai_chat')!.args.req as { feature: string; maxTokens: number; messages: { content: string }[]; temperature?: number; agentId?: string };
    expect([req.feature, req.maxTokens, req.temperature, req.agentId]).toEqual(['brand-profile', 700, undefined, undefined]);
    expect(req.messages[1].content).toBe('What their agents sell, from the charters they built:\nHarbour Oils: olive oil\n\nWrite the paragraph.');
  });
});
