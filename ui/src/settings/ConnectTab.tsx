// Settings, MCP: the outside AI clients and the engine.
import { EngineCard } from '../mcp_settings/EngineCard';
import { McpCard } from '../mcp_settings/McpCard';
import { Section } from './parts';

export function ConnectTab() {
  return (
    <>
      <Section title="MCP">
        <McpCard />
      </Section>
      <Section title="TavenoEngine">
        <EngineCard />
      </Section>
    </>
  );
}
