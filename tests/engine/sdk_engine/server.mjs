// TavenoEngine for the engine link tests: an MCP server on the official SDK over streamable
// HTTP (stateful, one transport per session), behind a bearer check, on HTTPS at 127.0.0.1.
//
//   node server.mjs CERT KEY [--json] [--no-tool]
//
// Prints {"port":N} once listening. Control lines on stdin (JSON, one per line):
//   {"issue":"tok"} {"expire":"tok"} {"refuse":"tok"}          bearer tokens
//   {"resource":{...}}                                         the protected-resource document
//   {"script":{"id":"<message_id>", "match":["PI-1"]}}         a match with these refs
//   {"script":{"id":..., "none":true}}                         answered, nothing matched
//   {"script":{"id":..., "error":"text"}}                      a tool error with this text
//   {"script":{"id":..., "error":"text", "times":1, "match":[...]}}  the error for the first call only
//   {"script":{"id":..., "delay":ms}}                          the answer after a delay
//   {"script":{"id":..., "drop":true}}                         the connection dropped
//   {"script":{"id":..., "expire":true}}                       the caller's token runs out: 401
//   {"script":{"id":..., "matched":[...]}}                     these matched items, as given
// Each line is acknowledged with {"ok":N}. Every tools/call is reported as
//   {"call":{"arguments":...,"bearer":...,"session":...,"version":...}}
import { randomUUID } from 'node:crypto';
import { readFileSync } from 'node:fs';
import https from 'node:https';
import readline from 'node:readline';

import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { z } from 'zod';

const [certFile, keyFile, ...flags] = process.argv.slice(2);
const jsonAnswers = flags.includes('--json');
const withTool = !flags.includes('--no-tool');

const issued = new Set();
const refused = new Set();
const scripts = new Map();
const callCounts = new Map();
let resource = {};
const transports = new Map();
let acks = 0;

const say = (value) => process.stdout.write(JSON.stringify(value) + '\n');
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function newServer() {
  const server = new McpServer({ name: 'tavenoengine-test', version: '1.0.0' });
  server.registerTool('search_records', { description: 'Searches records', inputSchema: { q: z.string() } },
    async () => ({ content: [{ type: 'text', text: '[]' }] }));
  if (withTool) {
    server.registerTool('record_email_sent', {
      description: 'Records a sent e-mail against the trade documents it names',
      inputSchema: {
        attachments: z.array(z.string()),
        message_id: z.string(),
        refs: z.array(z.string()).optional(),
        sent_at: z.string(),
        subject: z.string(),
        to: z.array(z.string()),
      },
    }, async (args) => {
      const script = scripts.get(args.message_id) ?? { match: ['R-' + args.message_id] };
      const count = (callCounts.get(args.message_id) ?? 0) + 1;
      callCounts.set(args.message_id, count);
      if (script.delay) await sleep(script.delay);
      if (script.error && (script.times === undefined || count <= script.times)) return { content: [{ type: 'text', text: script.error }], isError: true };
      const matched = script.none ? [] : script.matched ?? (script.match ?? []).map((ref) => ({ ref, kind: 'proforma' }));
      const structured = { matched };
      return { content: [{ type: 'text', text: JSON.stringify(structured) }], structuredContent: structured };
    });
  }
  return server;
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

async function serveMcp(req, res) {
  const auth = req.headers['authorization'] ?? '';
  const token = auth.startsWith('Bearer ') ? auth.slice(7) : '';
  if (refused.has(token)) {
    res.writeHead(403, { 'Content-Type': 'application/json' }).end('{"error":"insufficient_scope"}');
    return;
  }
  if (!issued.has(token)) {
    res.writeHead(401, { 'WWW-Authenticate': 'Bearer', 'Content-Type': 'application/json' })
      .end('{"error":"invalid_token"}');
    return;
  }
  const text = req.method === 'POST' ? await readBody(req) : '';
  let body;
  try {
    body = text ? JSON.parse(text) : undefined;
  } catch {
    body = undefined;
  }
  if (body && body.method === 'tools/call') {
    const args = body.params?.arguments ?? null;
    say({ call: { arguments: args, bearer: token, session: req.headers['mcp-session-id'] ?? null,
      version: req.headers['mcp-protocol-version'] ?? null } });
    if (args && scripts.get(args.message_id)?.drop) {
      req.socket.destroy();
      return;
    }
    if (args && scripts.get(args.message_id)?.expire) {
      issued.delete(token);
      res.writeHead(401, { 'WWW-Authenticate': 'Bearer', 'Content-Type': 'application/json' })
        .end('{"error":"invalid_token"}');
      return;
    }
  }
  const sessionId = req.headers['mcp-session-id'];
  let transport = sessionId ? transports.get(sessionId) : undefined;
  if (!transport && body && body.method === 'initialize') {
    transport = new StreamableHTTPServerTransport({
      sessionIdGenerator: () => randomUUID(),
      enableJsonResponse: jsonAnswers,
      onsessioninitialized: (id) => transports.set(id, transport),
    });
    await newServer().connect(transport);
  }
  if (!transport) {
    res.writeHead(400, { 'Content-Type': 'application/json' })
      .end('{"jsonrpc":"2.0","error":{"code":-32000,"message":"Bad Request: No valid session ID provided"},"id":null}');
    return;
  }
  await transport.handleRequest(req, res, body);
}

const httpsServer = https.createServer({ cert: readFileSync(certFile), key: readFileSync(keyFile) }, (req, res) => {
  const path = (req.url ?? '').split('?')[0];
  if (path === '/.well-known/oauth-protected-resource') {
    res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(resource));
    return;
  }
  if (path === '/api/mcp') {
    serveMcp(req, res).catch((e) => {
      if (!res.headersSent) res.writeHead(500).end(String(e));
    });
    return;
  }
  res.writeHead(404).end();
});

httpsServer.listen(0, '127.0.0.1', () => say({ port: httpsServer.address().port }));

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  if (!line.trim()) return;
  const c = JSON.parse(line);
  if (c.issue) issued.add(c.issue);
  if (c.expire) issued.delete(c.expire);
  if (c.refuse) refused.add(c.refuse);
  if (c.resource) resource = c.resource;
  if (c.script) scripts.set(c.script.id, c.script);
  say({ ok: ++acks });
}).on('close', () => process.exit(0));
