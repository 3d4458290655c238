// Choosing a server from the list: a click selects, a double click also connects while
// disconnected, without selecting a second time.
import { api } from '../../shell/api.js';
import { attempt, connect } from './actions.js';
import { conn } from './derive.js';

let picking = null;

export function pickServer(key) {
  picking = attempt(api.selectServer, key);
  return picking;
}

export async function openServer(key) {
  const picked = await (picking ?? pickServer(key));
  picking = null;
  if (picked && conn.value === 'disconnected') await connect();
}
