// Tickets for the capture server, made as the shell's page makes them (pages/picker.js),
// for tests and benchmarks that talk to a capture host run alone. Such a host writes the key
// of its run beside its talvoro.json, readable by its user alone.
import { createHmac, randomBytes } from 'node:crypto';
import { readFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';

export const HOST_KEY_FILE = 'talvoro-tela-host.key';

const mac = (key, text) => createHmac('sha256', key).update(text).digest('hex');

// The key a host run alone wrote into `dir` (its data folder); waits a little for it.
export async function hostKey(dir, ms = 5000) {
  const file = join(dir, HOST_KEY_FILE);
  const end = Date.now() + ms;
  while (!existsSync(file) || readFileSync(file, 'utf8').length !== 64) {
    if (Date.now() > end) throw new Error(`${file}: no capture key`);
    await new Promise((r) => setTimeout(r, 20));
  }
  return readFileSync(file, 'utf8');
}

// { ticket, nonce, proof }: a single-use ticket for one request and the proof its reply carries.
export function makeTicket(key, use, kind = '', id = '', { lifeMs = 10000, nonce = randomBytes(16).toString('hex') } = {}) {
  const expiry = String(Date.now() + lifeMs);
  const ticket = `${expiry}.${nonce}.${mac(key, [use, kind, id, expiry, nonce].join('\n'))}`;
  return { ticket, nonce, proof: mac(key, `proof\n${nonce}`) };
}

// The list request and the start request a key holder sends.
export const listRequest = (key) => ({ op: 'list', ticket: makeTicket(key, 'list').ticket });
export const startRequest = (key, kind, id, extra = {}) =>
  ({ op: 'start', kind, id, ticket: makeTicket(key, 'start', String(kind ?? ''), String(id ?? '')).ticket, ...extra });
