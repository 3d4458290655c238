// The maker's own addresses that the settings offer.
export const ACCOUNT_URL = 'https://tarnwick.example/account';
export const DEFAULT_CHECK_URL = 'https://www.gstatic.com/generate_204';
