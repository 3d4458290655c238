// The words for how often a subscription is refreshed.

export function everyHours(n) {
  if (n === 1) return 'раз в час';
  return `раз в ${n} ${n < 5 ? 'часа' : 'часов'}`;
}

// setting: the user's own interval in hours (0: as the subscription asks); asked: the
// subscription's own interval in hours (0 when it asks none).
export function intervalInForce(setting, asked) {
  if (setting > 0) return asked > 0 ? `${everyHours(setting)}, хотя подписка просит ${everyHours(asked)}` : everyHours(setting);
  if (asked > 0) return `${everyHours(asked)}, так задано подпиской`;
  return 'раз в час: подписка свой интервал не задаёт';
}

export const refreshChips = [0, 1, 3, 6, 12, 24].map((n) => ({
  value: n,
  label: n === 0 ? 'Как задано подпиской' : `${n} ч`,
}));
