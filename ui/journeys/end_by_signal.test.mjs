// The desk ended by SIGTERM, as a session logout, `kill`, or the quit, update or restart of another
// copy ends it: it goes the way a quit from the tray goes. The MCP server's state file is removed,
// so no bridge finds a desk that is gone, and the store is closed with its last write in it.
// Run as: TAVENODESK=<test build> node --test journeys/end_by_signal.test.mjs (the kit is journeys/kit.mjs).
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { promisify } from 'node:util';
import * as kit from './kit.mjs';

before(() => kit.start_desk());
after(() => kit.stop_desk());

const folder = () => join(kit.home, '.config', 'com.tavenolabs.tavenomail');
const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};
const sql = async (db, query) => (await promisify(execFile)('sqlite3', [db, query])).stdout.trim();

test('SIGTERM removes mcp.json and closes the store with its last write kept', async () => {
  const state_file = join(folder(), 'mcp.json');
  await kit.until('the MCP server state file', () => existsSync(state_file), 60_000);
  const { pid } = JSON.parse(await readFile(state_file, 'utf8'));
  assert.ok(alive(pid), `the desk named in mcp.json (${pid}) runs`);

  const [connected, drafted] = await kit.mcp_session([
    { op: 'callTool', name: 'create_draft', arguments: { to: 'buyer@farm.test', subject: 'Kept at the end', body: 'Hello.' } },
  ]);
  assert.ok(connected.ok, JSON.stringify(connected));
  const { draft_id } = JSON.parse(drafted.result.content[0].text);

  process.kill(pid, 'SIGTERM');
  await kit.until('the desk to end', () => !alive(pid), 30_000);
  assert.equal(existsSync(state_file), false, 'mcp.json is gone');
  assert.deepEqual(
    (await kit.log_lines(/exit: /)).map((l) => l.replace(/^\S+ /, '')),
    ['exit: SIGTERM received, ending as a quit does'],
  );

  const store = join(folder(), 'tavenomail.db');
  // Closed by the desk itself: SQLite wrote its log back into the store file and removed it.
  assert.equal(existsSync(store + '-wal'), false, 'the store was closed, not left open');
  assert.equal(await sql(store, 'PRAGMA integrity_check'), 'ok');
  assert.equal(await sql(store, `SELECT subject FROM drafts WHERE id = ${Number(draft_id)}`), 'Kept at the end');
});
