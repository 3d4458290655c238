// How a server is drawn: its flag and name, the flag possibly corrected by the exit check.
import { appState } from '../../shell/state.js';
import { countryOf } from './words.js';

export function serverFace(server, ping = appState.pings[server.key]) {
  return countryOf(server.name, ping);
}
