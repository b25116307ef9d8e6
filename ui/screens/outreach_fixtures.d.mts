// Types of outreach_fixtures.mjs for the unit tests that build their records there.
import type { AgentCard, LeadDto, SequenceDto, TemplateDto2, TouchDto } from '../src/bridge/records';

export function agent_card(over?: Partial<AgentCard>): AgentCard;
export function lead(id: number, over?: Partial<LeadDto>): LeadDto;
export function touch(id: number, step: number, over?: Partial<TouchDto>): TouchDto;
export function sequence(id: number, over?: Partial<SequenceDto>): SequenceDto;
export function template(step: number, over?: Partial<TemplateDto2>): TemplateDto2;
