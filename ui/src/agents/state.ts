// The agent screens' shared state: the agent list, the open agent and its tab, and the open
// agent's buyers and widening suggestions.
import { signal } from '@preact/signals';
import type { AgentCard, BuyerCard, ContactHistoryDto, WidenInfo } from '../bridge/records';
import type { BuyerFilter } from './buyers';

export type AgentTab = 'overview' | 'buyers' | 'outreach' | 'tuning';

export const agents = signal<AgentCard[] | null>(null);
export const agents_loading = signal(false);
export const agents_error = signal('');
/** Finds seen so far (`agents_seen_found`), read once at mount. */
export const seen_found = signal(0);
export const new_finds = signal(0);

export const open_agent_card = signal<AgentCard | null>(null);
export const agent_tab = signal<AgentTab>('overview');

export const buyers = signal<BuyerCard[] | null>(null);
export const buyers_loading = signal(false);
export const buyers_error = signal('');
export const buyer_history = signal<ContactHistoryDto[]>([]);
export const buyer_filter = signal<BuyerFilter>('all');
export const buyer_page = signal(1);
export const buyer_selected = signal<string | null>(null);

export const widen_info = signal<WidenInfo | null>(null);
export const widen_error = signal('');
export const widen_applied = signal('');
export const widen_ticked = signal<number[]>([]);
export const widen_busy = signal<'off' | 'applying' | 'declining'>('off');
export const picker_open = signal(false);
