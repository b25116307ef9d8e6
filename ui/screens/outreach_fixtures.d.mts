// Types of outreach_fixtures.mjs for the unit tests that build their records there.
import type { AgentCard, BuyerCard, LeadDto, SequenceDto, TemplateDto2, TouchDto } from '../src/bridge/records';

export function agent_card(over?: Partial<AgentCard>): AgentCard;
export function buyer_card(over?: Partial<BuyerCard>): BuyerCard;
export function lead(id: number, over?: Partial<LeadDto>): LeadDto;
export function touch(id: number, step: number, over?: Partial<TouchDto>): TouchDto;
export function sequence(id: number, over?: Partial<SequenceDto>): SequenceDto;
export function template(step: number, over?: Partial<TemplateDto2>): TemplateDto2;

export const ACCOUNTS: { id: number; name: string; email: string; imap_host: string; unread: number }[];
export const EMPTY_MAIL: Record<string, unknown>;
export const SIGNED_IN: { agents: boolean; agents_email: string; engine: boolean; engine_email: string };
export function desk_answers(accounts?: unknown[]): Record<string, unknown>;
