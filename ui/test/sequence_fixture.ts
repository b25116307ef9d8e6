// A sequence record for the tests, as the sequence list sends it: one replied run of a lead's
// pathway with no touches; each test names what its case turns on.
import type { SequenceDto } from '../src/bridge/records';

export function sequence(over: Partial<SequenceDto> = {}): SequenceDto {
  return {
    id: 1,
    lead_id: 1,
    lead_name: 'Ann',
    lead_email: 'ann@x',
    lead_company: '',
    pathway: 'p',
    status: 'replied',
    created_at: 0,
    bounce_kind: null,
    outcome: null,
    agent_id: null,
    answered_at: null,
    runs: 1,
    stop_reason: null,
    touches: [],
    ...over,
  };
}
