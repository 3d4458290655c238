// The maker's own addresses that the page offers: the account site (where subscriptions are
// bought and renewed) and the page the program checks the internet with when the user set none,
// the same default the program's own probes use.
export const ACCOUNT_URL = 'https://id.tarnwick.app/';
export const DEFAULT_CHECK_URL = 'https://cp.cloudflare.com/';
