// The maker's own addresses that the page offers: the account site (where subscriptions are
// bought and renewed) and the page the program checks the internet with when the user set none,
// the same default the program's own probes use.
export const ACCOUNT_URL = 'https://id.tarnwick.app/';
export const DEFAULT_CHECK_URL = 'https://cp.cloudflare.com/';

export function isWebAddress(url) {
  return typeof url === 'string' && /^https?:\/\//i.test(url);
}

// The address when the browser would open it, else the empty text: a panel's link of another
// scheme counts as no link, so its control falls back or is not shown instead of doing nothing.
export function webAddress(url) {
  return isWebAddress(url) ? url : '';
}
