// Drives the desk's MCP server with the official SDK client, as outside AI clients do.
//   node client.mjs stdio <executable> [args...]
//   node client.mjs http <url> <secret, or "-" for no Authorization header>
// Reads a JSON array of calls from standard input ({"op":"ping"}, {"op":"listTools"},
// {"op":"callTool","name":...,"arguments":...}, {"op":"pause","until":file}) and prints one JSON line per step, the
// connection first: {"ok":true,"result":...} or {"ok":false,"error":"..."}.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [kind, target, ...rest] = process.argv.slice(2);

async function readStdin() {
  let text = "";
  for await (const chunk of process.stdin) text += chunk;
  return text.trim() ? JSON.parse(text) : [];
}

function print(value) {
  process.stdout.write(JSON.stringify(value) + "\n");
}

function transport() {
  if (kind === "stdio") {
    // Only HOME and PATH, as clients start their servers.
    return new StdioClientTransport({
      command: target,
      args: rest,
      env: { HOME: process.env.HOME, PATH: process.env.PATH },
      stderr: "pipe",
    });
  }
  const headers = rest[0] && rest[0] !== "-" ? { Authorization: `Bearer ${rest[0]}` } : {};
  return new StreamableHTTPClientTransport(new URL(target), { requestInit: { headers } });
}

const calls = await readStdin();
const client = new Client({ name: "sdk-test-client", version: "1.0.0" });
const channel = transport();
let stderr = "";
if (kind === "stdio") channel.stderr?.on("data", (d) => (stderr += d));
try {
  await client.connect(channel);
  print({
    ok: true,
    result: {
      server: client.getServerVersion(),
      instructions: client.getInstructions(),
      protocolVersion: channel.protocolVersion ?? null,
    },
  });
} catch (e) {
  print({ ok: false, code: e?.code ?? null, error: String(e?.message ?? e) });
  process.exit(0);
}
for (const call of calls) {
  try {
    let result;
    if (call.op === "ping") result = await client.ping();
    else if (call.op === "listTools") result = await client.listTools();
    else if (call.op === "callTool") result = await client.callTool({ name: call.name, arguments: call.arguments });
    else if (call.op === "pause") {
      // Lets the test restart the desk between two calls over the same connection.
      print({ ok: true, result: "paused" });
      const { existsSync } = await import("node:fs");
      while (!existsSync(call.until)) await new Promise((r) => setTimeout(r, 20));
      continue;
    }
    else throw new Error(`unknown op ${call.op}`);
    print({ ok: true, result });
  } catch (e) {
    print({ ok: false, error: String(e?.message ?? e) });
  }
}
await client.close();
if (kind === "stdio") print({ ok: true, result: { stderr } });
