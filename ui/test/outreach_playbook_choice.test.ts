// A lead's playbook, an agent's language and the facts check before a sequence starts.
import { describe, expect, it } from 'vitest';
import type { TemplateDto2 } from '../src/bridge/records';
import {
  fact_check_sources,
  facts_hold_check,
  language_choices,
  outreach_language,
  playbook_templates_for_lead,
  playbook_touches_for_lead,
} from '../src/outreach/playbook_choice';

const tpl = (pathway_key: string, step: number, agent_id: string | null = null): TemplateDto2 => ({
  pathway_key,
  step,
  day_offset: step * 7 - 6,
  subject: `${pathway_key} ${step} for {{company}}`,
  body: `Dear {{first_name}}, ${agent_id ?? 'shared'}`,
  agent_id,
});

describe('choosing the playbook', () => {
  const templates = [tpl('delis', 2, 'ag1'), tpl('delis', 1, 'ag1'), tpl('delis', 1), tpl('shops', 1, 'ag2'), tpl('bars', 1, 'ag2'), tpl('cafes', 1, 'ag3')];
  const pick = (key: string, owner: string | null) =>
    playbook_templates_for_lead(key, templates, owner).map((t) => `${t.pathway_key}${t.step}:${t.agent_id ?? '-'}`);

  it.each([
    ["the owner's own templates of the pathway, by step", 'delis', 'ag1', ['delis1:ag1', 'delis2:ag1']],
    ['the shared ones when the owner has none there', 'delis', 'ag9', ['delis1:-']],
    ['the shared ones without an owner', 'delis', null, ['delis1:-']],
    ["the owner's one other pathway", 'unknown', 'ag3', ['cafes1:ag3']],
    ['none when the owner has two pathways', 'unknown', 'ag2', []],
    ['none without an owner or a pathway', 'unknown', null, []],
  ])('%s', (_, key, owner, want) => {
    expect(pick(key, owner)).toEqual(want);
  });

  it('fills the copy for the lead', () => {
    expect(playbook_touches_for_lead('delis', { name: 'Anna Berg', company: 'Acme, Inc.' }, templates, 'ag1')).toEqual([
      { step: 1, day_offset: 1, subject: 'delis 1 for Acme', body: 'Dear Anna, ag1' },
      { step: 2, day_offset: 8, subject: 'delis 2 for Acme', body: 'Dear Anna, ag1' },
    ]);
  });
});

describe("an agent's language", () => {
  it.each([
    [' fr ', ['German'], 'fr'],
    ['', ['  ', 'deutsch'], 'German'],
    [null, ['Klingon'], 'Klingon'],
    ['  ', [], 'English'],
  ])('stored %j with languages %j writes in %j', (stored, langs, want) => {
    expect(outreach_language(stored, langs)).toBe(want);
  });

  it('offers the eight, then the agent’s others, then the current one', () => {
    expect(language_choices(['fr', 'Klingon', 'klingon', ''], 'fr')).toEqual([
      'English',
      'French',
      'Spanish',
      'Italian',
      'German',
      'Portuguese',
      'Dutch',
      'Arabic',
      'Klingon',
      'klingon',
      'fr',
    ]);
  });
});

describe('the facts check before start', () => {
  it('gives the sources in their order', () => {
    expect(
      fact_check_sources({
        agent: { material: 'M', news: 'N', red_lines: ['R1', 'R2'], audience: 'A' },
        business_text: 'B',
        brand_profile: 'P',
        known_facts: 'K',
        booking_link: 'L',
        signatures_json: 'S',
        full_name: 'F',
        lead_name: 'LN',
        lead_company: 'LC',
        lead_email: 'LE',
        lead: { notes: 'no', agent_fit: 'fit', agent_qualification: null, country: 'UK' },
        opt_out_line: 'O',
        footer: 'FT',
      }),
    ).toEqual(['M', 'N', 'R1\nR2', 'A', 'B', 'P', 'K', 'L', 'S', 'F', 'LN', 'LC', 'LE', 'no\nfit\n\nUK', 'O', 'FT']);
    expect(fact_check_sources({}).at(-1)).toBe('');
  });

  it('holds unsupported facts of pending emails once each, and passes what the sources hold', () => {
    const touches = [
      { status: 'pending', subject: 'Oil', body: 'Call me on +44 20 7946 0958. Jars at €4.50, see sales@other.test' },
      { status: 'pending', subject: 'Again', body: 'Write to SALES@other.test, jars at €4.50' },
      { status: 'sent', subject: 'Old', body: 'Costs €9.99' },
    ];
    const sources = { signatures_json: JSON.stringify([{ html: 'Sam Reed<br>+44 20 7946 0958' }]) };
    expect(facts_hold_check(touches, sources).map((f) => f.text)).toEqual(['sales@other.test', '€4.50']);
    expect(facts_hold_check(touches.slice(0, 1), { ...sources, known_facts: 'sales@other.test, €4.50 a jar' })).toEqual([]);
  });
});
